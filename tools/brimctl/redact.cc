#include "tools/brimctl/redact.h"

#include <re2/re2.h>

#include <memory>
#include <vector>

namespace brim::ctl {
namespace {

struct Rule {
  const char* pattern;
  const char* rewrite;
};

// Applied in order; each keeps the name it matched on and replaces only the value.
constexpr Rule kRules[] = {
    // A private key block, whole; an unterminated one (a cut-off log) from its body on.
    {R"re((?s)(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----).*?(-----END [A-Z0-9 ]*PRIVATE KEY-----))re",
     "\\1\n[REDACTED]\n\\2"},
    {R"re((-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----)\s*[A-Za-z0-9+/=]{16,}[A-Za-z0-9+/=\r\n]*)re",
     "\\1\n[REDACTED]\n"},
    // OpenVPN's secrets: static keys, and the inline blocks that hold keys or credentials.
    {R"re((?s)(-----BEGIN OpenVPN Static key V[0-9]-----).*?(-----END OpenVPN Static key V[0-9]-----))re",
     "\\1\n[REDACTED]\n\\2"},
    {R"re((?s)(<key>).*?(</key>))re", "\\1\n[REDACTED]\n\\2"},
    {R"re((?s)(<tls-auth>).*?(</tls-auth>))re", "\\1\n[REDACTED]\n\\2"},
    {R"re((?s)(<tls-crypt>).*?(</tls-crypt>))re", "\\1\n[REDACTED]\n\\2"},
    {R"re((?s)(<tls-crypt-v2>).*?(</tls-crypt-v2>))re", "\\1\n[REDACTED]\n\\2"},
    {R"re((?s)(<secret>).*?(</secret>))re", "\\1\n[REDACTED]\n\\2"},
    {R"re((?s)(<pkcs12>).*?(</pkcs12>))re", "\\1\n[REDACTED]\n\\2"},
    {R"re((?s)(<auth-user-pass>).*?(</auth-user-pass>))re", "\\1\n[REDACTED]\n\\2"},
    // The token watcher's line: the full name may hold blanks, so it runs up to " mobile -> ".
    {R"re((Claims from token username -> ).*?( fullname -> ).*?( mobile -> ).*)re",
     "\\1[REDACTED]\\2[REDACTED]\\3[REDACTED]"},
    {R"re((?i)(\b(?:user_?name|full_?name|mobile|phone)\s*->\s*)\S+)re", "\\1[REDACTED]"},
    // Secrets and personal claims by name, quoted (JSON, where `status --json` names the user
    // "user") or bare (key=value, key: value).
    {R"re((?i)(\b[A-Za-z0-9_\-]*(?:token|password|passwd|secret|key|user(?:_?name)?|full_?name|mobile|phone)"\s*:\s*")(?:[^"\\]|\\.)*")re",
     "\\1[REDACTED]\""},
    // A value that opens an object or a list is left to the rules for its members.
    {R"re((?i)(\b[A-Za-z0-9_\-]*(?:token|password|passwd|secret|key|user_?name|full_?name|mobile|phone)"?\s*[:=]\s*)[^\s"',;&{}\]\[]+)re",
     "\\1[REDACTED]"},
    // Whatever else looks like a JWT (or a part of one): "eyJ" is the base64 of '{"'.
    {R"re(eyJ[A-Za-z0-9_\-]{4,}(?:\.[A-Za-z0-9_\-]*){0,2})re", "[REDACTED]"},
};

const std::vector<std::unique_ptr<RE2>>& Compiled() {
  static const auto* compiled = [] {
    auto* list = new std::vector<std::unique_ptr<RE2>>;
    for (const auto& rule : kRules) list->push_back(std::make_unique<RE2>(rule.pattern));
    return list;
  }();
  return *compiled;
}

}  // namespace

std::string MaskSecrets(std::string_view text) {
  std::string out(text);
  const auto& compiled = Compiled();
  for (size_t i = 0; i < compiled.size(); ++i) {
    RE2::GlobalReplace(&out, *compiled[i], kRules[i].rewrite);
  }
  return out;
}

}  // namespace brim::ctl
