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
    // The token watcher's line: the full name may hold blanks, so it runs up to " mobile -> ".
    {R"re((Claims from token username -> ).*?( fullname -> ).*?( mobile -> ).*)re",
     "\\1[REDACTED]\\2[REDACTED]\\3[REDACTED]"},
    {R"re((?i)(\b(?:user_?name|full_?name|mobile|phone)\s*->\s*)\S+)re", "\\1[REDACTED]"},
    // Secrets and personal claims by name, quoted (JSON) or bare (key=value, key: value).
    {R"re((?i)(\b[A-Za-z0-9_\-]*(?:token|password|passwd|secret|key|user_?name|full_?name|mobile|phone)"\s*:\s*")(?:[^"\\]|\\.)*")re",
     "\\1[REDACTED]\""},
    {R"re((?i)(\b[A-Za-z0-9_\-]*(?:token|password|passwd|secret|key|user_?name|full_?name|mobile|phone)"?\s*[:=]\s*)[^\s"',;&}\]\[]+)re",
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
