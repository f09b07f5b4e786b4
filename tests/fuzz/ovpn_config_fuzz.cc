// Gateway values in the OpenVPN settings record, out through the configuration writer: the text
// is read back as OpenVPN 2.6 reads a configuration file, and must hold exactly the directives
// and inline blocks the writer means to write, each with its value whole: no value may add a
// line, end a block early or make the file unreadable.
//
// Input: parts separated by 0x1E, each "Name=value" naming a field of the record (a Remote is
// "host<0x1F>port", a Route "ip<0x1F>mask"; flags "1", numbers in decimal). "Export" exports the
// record as it stands so far (the last part always does).
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/model/model.h"
#include "daemon/service/tunnel/ovpn_config.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using brim::model::Ovpn;

// OpenVPN's line buffer: a line of this many bytes or more (line feed included) is refused.
constexpr size_t kOptionLineSize = 256;

void Check(bool condition) {
  if (!condition) std::abort();
}

// What OpenVPN takes from the file: one-line directives (the line without its line feed) and
// inline blocks (tag and content).
struct Item {
  bool block = false;
  std::string text;  // the line, or the block's tag
  std::string content;
  size_t content_at = 0;  // where the content starts in the file
  bool operator==(const Item& other) const {
    return block == other.block && text == other.text && content == other.content;
  }
};

enum class Outcome { kRead, kLineTooLong, kEndTagMissing };

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads `text` as OpenVPN 2.6 does: lines with fgets (a top-level line of kOptionLineSize bytes
// is refused); a line that is a lone "<tag>" opens a block, read in chunks of at most 255 bytes,
// and ended by the first chunk that, after leading blanks, starts with "</tag>" (the rest of that
// chunk is dropped; what follows it is read as lines again).
Outcome Read(std::string_view text, std::vector<Item>* items) {
  size_t pos = 0;
  const auto next_chunk = [&](size_t limit) {
    const size_t end = text.find('\n', pos);
    size_t length = (end == std::string_view::npos ? text.size() : end + 1) - pos;
    length = std::min(length, limit);
    std::string_view chunk = text.substr(pos, length);
    pos += length;
    return chunk;
  };
  while (pos < text.size()) {
    const std::string_view raw = next_chunk(kOptionLineSize);
    if (raw.size() == kOptionLineSize) return Outcome::kLineTooLong;
    std::string_view line = raw;
    if (line.ends_with('\n')) line.remove_suffix(1);
    std::string_view trimmed = line;
    while (!trimmed.empty() && IsSpace(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && IsSpace(trimmed.back())) trimmed.remove_suffix(1);
    const bool opens = trimmed.size() > 2 && trimmed.front() == '<' && trimmed.back() == '>' &&
                       trimmed.find_first_of(" \t") == std::string_view::npos;
    if (!opens) {
      items->push_back({false, std::string(line), {}});
      continue;
    }
    Item block{true, std::string(trimmed.substr(1, trimmed.size() - 2)), {}, pos};
    const std::string close = "</" + block.text + ">";
    bool closed = false;
    while (pos < text.size()) {
      std::string_view chunk = next_chunk(kOptionLineSize - 1);
      std::string_view start = chunk;
      while (!start.empty() && IsSpace(start.front())) start.remove_prefix(1);
      if (start.starts_with(close)) {
        closed = true;
        break;
      }
      block.content.append(chunk);
    }
    if (!closed) return Outcome::kEndTagMissing;
    items->push_back(std::move(block));
  }
  return Outcome::kRead;
}

// What the writer means to write for `config` (after its common values were applied), in order.
// `required` says whether an entry must be there: its value cannot be mistaken for more than
// itself (no line break, no NUL, its line fits OpenVPN's buffer; a block text with no '<').
struct Expected {
  Item item;
  bool required;
};

bool PlainValue(std::string_view line) {
  return line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos &&
         line.size() + 1 < kOptionLineSize;
}

std::vector<Expected> Intended(const Ovpn& c) {
  std::vector<Expected> out;
  const auto fixed = [&](std::string line) { out.push_back({{false, std::move(line), {}}, true}); };
  const auto text = [&](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    std::string line = std::string(name) + " " + value;
    const bool plain = PlainValue(line);
    out.push_back({{false, std::move(line), {}}, plain});
  };
  const auto number = [&](std::string_view name, int64_t value) {
    if (value > 0) fixed(std::string(name) + " " + std::to_string(value));
  };
  const auto flag = [&](bool on, std::string line) {
    if (on) fixed(std::move(line));
  };
  const auto block = [&](std::string tag, const std::string& value) {
    if (value.empty()) return;
    const bool plain = value.find_first_of(std::string_view("<\0", 2)) == std::string::npos;
    out.push_back({{true, std::move(tag), value}, plain});
  };
  text("setenv UV_ID", c.EnvId);
  text("setenv UV_NAME", c.EnvName);
  fixed("client");
  text("dev", c.Dev);
  text("proto", c.Proto);
  text("dev-type", c.DevType);
  fixed("windows-driver wintun");
  fixed("pull-filter ignore \"compress lzo\"");
  fixed("allow-compression no");
  fixed("pull-filter ignore \"block-outside-dns\"");
  fixed("pull-filter ignore \"dhcp-option DNS\"");
  for (const auto& route : c.Routes) {
    std::string line = "route " + route.Ip + " " + route.Mask;
    const bool plain = PlainValue(line);
    out.push_back({{false, std::move(line), {}}, plain});
  }
  for (const auto& remote : c.Remotes) {
    std::string line = "remote " + remote.Host + " " + std::to_string(remote.Port);
    const bool plain = PlainValue(line);
    out.push_back({{false, std::move(line), {}}, plain});
  }
  text("resolv-retry", c.ResolvRetry);
  flag(c.RemoteRandom, "remote-random");
  flag(c.NoBind, "nobind");
  flag(c.PersistTun, "persist-tun");
  flag(c.PersistKey, "persist-key");
  text("cipher", c.Cipher);
  text("auth", c.Auth);
  number("verb", c.Verb);
  number("mute", c.Mute);
  flag(c.PushPeerInfo, "push-peer-info");
  number("ping", c.Ping);
  number("ping-exit", c.PingExit);
  number("hand-window", c.HandWindow);
  number("server-poll-timeout", c.ServerPollTimeout);
  number("reneg-sec", c.RenegSec);
  text("redirect-gateway", c.RedirectGateway);
  number("sndbuf", c.SndBuf);
  number("rcvbuf", c.RcvBuf);
  text("remote-cert-tls", c.RemoteCertTls);
  text("compress", c.Compress);
  text("comp-lzo", c.CompLzo);
  flag(c.AuthUserPass, "auth-user-pass");
  number("key-direction", c.KeyDirection);
  flag(c.DisableGateway, "pull-filter ignore \"redirect-gateway\"");
  block("ca", c.CaCert);
  block("tls-auth", c.TlsAuth);
  block("tls-crypt", c.TlsCrypt);
  block("cert", c.Cert);
  block("key", c.Key);
  return out;
}

bool IsSecret(std::string_view tag) {
  return tag == "key" || tag == "tls-auth" || tag == "tls-crypt";
}

// Whether a line of `content`, without its line end, is "<key>", "<tls-auth>" or "<tls-crypt>".
bool HasSecretTagLine(std::string_view content) {
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(pos, end - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.size() > 2 && line.front() == '<' && line.back() == '>' &&
        IsSecret(line.substr(1, line.size() - 2))) {
      return true;
    }
    pos = end + 1;
  }
  return false;
}

// A block whose text does not end with a line feed puts its closing tag on its last line, where
// OpenVPN does not see it: the file is refused whole (the text is written as it is given).
bool SomeBlockLacksItsLineFeed(const Ovpn& c) {
  for (const std::string* text : {&c.CaCert, &c.TlsAuth, &c.TlsCrypt, &c.Cert, &c.Key}) {
    if (!text->empty() && !text->ends_with('\n')) return true;
  }
  return false;
}

void ExportAndCheck(Ovpn& config) {
  const std::string text = brim::tunnel::ExportOvpnConfig(config);
  Check(text.find('\0') == std::string::npos);
  // The common values are applied first: a second export writes the same text.
  Check(brim::tunnel::ExportOvpnConfig(config) == text);

  std::vector<Item> items;
  const Outcome outcome = Read(text, &items);
  if (outcome == Outcome::kEndTagMissing && SomeBlockLacksItsLineFeed(config)) return;
  Check(outcome == Outcome::kRead);

  // What was read is the intended sequence with only unsafe entries left out, each value whole.
  const std::vector<Expected> intended = Intended(config);
  size_t next = 0;
  for (const Item& item : items) {
    while (next < intended.size() && !(intended[next].item == item)) {
      Check(!intended[next].required);
      ++next;
    }
    Check(next < intended.size());
    ++next;
  }
  for (; next < intended.size(); ++next) Check(!intended[next].required);

  // The connection log's copy: the file without the contents of the key, tls-auth and tls-crypt
  // blocks. (A line that is such a tag inside another block's text makes it leave out more.)
  std::string expected;
  size_t from = 0;
  bool tag_inside = false;
  for (const Item& item : items) {
    if (!item.block) continue;
    tag_inside = tag_inside || HasSecretTagLine(item.content);
    if (!IsSecret(item.text)) continue;
    expected.append(text, from, item.content_at - from);
    from = item.content_at + item.content.size();
  }
  expected.append(text, from);
  if (!tag_inside) Check(brim::tunnel::ConfigTextWithoutKeyMaterial(text) == expected);
}

int64_t Number(std::string_view text) {
  int64_t value = 0;
  (void)std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::pair<std::string, std::string> Pair(std::string_view value) {
  const size_t unit = value.find('\x1f');
  if (unit == std::string_view::npos) return {std::string(value), {}};
  return {std::string(value.substr(0, unit)), std::string(value.substr(unit + 1))};
}

void Set(Ovpn& c, std::string_view name, std::string_view value) {
  const std::string v(value);
  const bool on = value == "1";
  if (name == "Proto") c.Proto = v;
  if (name == "ResolvRetry") c.ResolvRetry = v;
  if (name == "EnvId") c.EnvId = v;
  if (name == "EnvName") c.EnvName = v;
  if (name == "Dev") c.Dev = v;
  if (name == "DevType") c.DevType = v;
  if (name == "Remote") {
    auto [host, port] = Pair(value);
    c.Remotes.push_back({host, Number(port), c.Proto});
  }
  if (name == "Route") {
    auto [ip, mask] = Pair(value);
    c.Routes.push_back({ip, mask});
  }
  if (name == "RemoteRandom") c.RemoteRandom = on;
  if (name == "Cipher") c.Cipher = v;
  if (name == "Auth") c.Auth = v;
  if (name == "Verb") c.Verb = Number(value);
  if (name == "Mute") c.Mute = Number(value);
  if (name == "PushPeerInfo") c.PushPeerInfo = on;
  if (name == "Ping") c.Ping = Number(value);
  if (name == "PingExit") c.PingExit = Number(value);
  if (name == "HandWindow") c.HandWindow = Number(value);
  if (name == "ServerPollTimeout") c.ServerPollTimeout = Number(value);
  if (name == "RenegSec") c.RenegSec = Number(value);
  if (name == "RedirectGateway") c.RedirectGateway = v;
  if (name == "SndBuf") c.SndBuf = Number(value);
  if (name == "RcvBuf") c.RcvBuf = Number(value);
  if (name == "RemoteCertTls") c.RemoteCertTls = v;
  if (name == "Compress") c.Compress = v;
  if (name == "CompLzo") c.CompLzo = v;
  if (name == "AuthUserPass") c.AuthUserPass = on;
  if (name == "KeyDirection") c.KeyDirection = Number(value);
  if (name == "CaCert") c.CaCert = v;
  if (name == "TlsAuth") c.TlsAuth = v;
  if (name == "TlsCrypt") c.TlsCrypt = v;
  if (name == "Cert") c.Cert = v;
  if (name == "Key") c.Key = v;
  if (name == "DisableGateway") c.DisableGateway = on;
  if (name == "Clean") brim::tunnel::CleanOvpnConfig(c);
  if (name == "Export") ExportAndCheck(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brim::fuzz::QuietLogging();
  Ovpn config;
  std::string_view input = brim::fuzz::Text(data, size);
  while (!input.empty()) {
    const size_t end = std::min(input.find('\x1e'), input.size());
    const std::string_view part = input.substr(0, end);
    input.remove_prefix(std::min(end + 1, input.size()));
    const size_t equals = part.find('=');
    if (equals == std::string_view::npos) {
      Set(config, part, {});
    } else {
      Set(config, part.substr(0, equals), part.substr(equals + 1));
    }
  }
  ExportAndCheck(config);
  return 0;
}
