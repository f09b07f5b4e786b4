// The tunnel executable's output, split into lines as the supervision reads them, through a fresh
// output reader from the state of a launch. The state stays one of the enumeration and moves only
// on event lines, only "Thread finished" ends the reading, and the gateway address agrees with an
// independent scan.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/service/state/state.h"
#include "daemon/service/tunnel/supervisor.h"
#include "platform/output_lines.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using brim::constant::ConnectionState;

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

bool InEnumeration(ConnectionState state) {
  const auto value = static_cast<int32_t>(state);
  return value >= static_cast<int32_t>(ConnectionState::Connecting) &&
         value <= static_cast<int32_t>(ConnectionState::Reconnected);
}

bool Contains(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// What a regular expression's \w is in the classic locale.
bool IsWordChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Four runs of one to three digits joined by dots, starting at `at`, not followed by a word
// character; its length, or 0.
size_t DottedQuadAt(std::string_view text, size_t at) {
  size_t pos = at;
  for (int part = 0; part < 4; ++part) {
    const size_t start = pos;
    while (pos < text.size() && IsDigit(text[pos])) ++pos;
    const size_t digits = pos - start;
    if (digits < 1 || digits > 3) return 0;
    if (part < 3) {
      if (pos >= text.size() || text[pos] != '.') return 0;
      ++pos;
    }
  }
  if (pos < text.size() && IsWordChar(text[pos])) return 0;
  return pos - at;
}

// The reference reading of the gateway: exactly one "gw" in the line, then the first dotted quad
// after it that does not start inside a longer word. The text after "gw" is read on its own, so
// a quad right after "gw" counts.
std::optional<std::string> ReferenceGateway(std::string_view line) {
  size_t count = 0;
  size_t after = 0;
  for (size_t at = line.find("gw"); at != std::string_view::npos; at = line.find("gw", at + 2)) {
    if (++count == 1) after = at + 2;
  }
  if (count != 1) return std::nullopt;
  const std::string_view rest = line.substr(after);
  for (size_t at = 0; at < rest.size(); ++at) {
    if (!IsDigit(rest[at]) || (at > 0 && IsWordChar(rest[at - 1]))) continue;
    if (const size_t length = DottedQuadAt(rest, at); length > 0) {
      return std::string(rest.substr(at, length));
    }
  }
  return std::string();
}

// Lines as the process layer gives them: complete lines of standard output only, capped.
std::vector<std::string> SplitLines(std::string_view text) {
  brim::platform::LineSplitter splitter(brim::platform::OutputStream::kOut);
  splitter.Feed(text);
  std::vector<std::string> lines;
  for (brim::platform::OutputLine line; splitter.Next(line);) lines.push_back(std::move(line.text));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace state = brim::state;
  brim::fuzz::QuietLogging();
  // Debug mode off: no connection log is written, as in an ordinary run.
  state::DebugMode.Update(false);
  state::VpnState.Update(ConnectionState::Connecting);
  state::VpnServerIp.Update("");
  state::TunnelDeviceName.Set("");

  int reconnect_calls = 0;
  brim::tunnel::OutputReader reader([&reconnect_calls] { ++reconnect_calls; }, "");
  bool ended_by_line = false;
  for (const std::string& line : SplitLines(brim::fuzz::Text(data, size))) {
    const auto gateway = brim::tunnel::GatewayVirtualIp(line);
    Check(gateway == ReferenceGateway(line));

    const ConnectionState before = state::VpnState.Value();
    const std::string ip_before = state::VpnServerIp.Value();
    const std::string device_before = state::TunnelDeviceName.Get();
    const int calls_before = reconnect_calls;

    const bool goes_on = reader.OnLine(line);
    Check(goes_on != Contains(line, "Thread finished"));

    const ConnectionState after = state::VpnState.Value();
    Check(InEnumeration(after));
    // Failure is the time-out's and the end's to declare, never a line's.
    Check(after != ConnectionState::Failed);
    if (!Contains(line, "EVENT: ")) Check(after == before);
    const std::string ip_after = state::VpnServerIp.Value();
    if (ip_after != ip_before) Check(Contains(line, "EVENT: CONNECTED") && gateway == ip_after);
    if (state::TunnelDeviceName.Get() != device_before) Check(Contains(line, "Open TAP device "));
    // A new connect time-out starts exactly when a connection is seen lost: from Connected or
    // Reconnected, which the same line may have reached first through "EVENT: CONNECTED".
    const bool lost = reconnect_calls != calls_before;
    Check(reconnect_calls - calls_before <= 1);
    if (lost) {
      Check(after == ConnectionState::Reconnecting);
      Check(before == ConnectionState::Connected || before == ConnectionState::Reconnected ||
            Contains(line, "EVENT: CONNECTED"));
    }
    if (after == ConnectionState::Reconnecting && before != ConnectionState::Reconnecting) {
      Check(lost);
    }
    if (!goes_on) {
      ended_by_line = true;
      break;
    }
  }
  if (!ended_by_line) {
    // The output ran out: whatever the lines did, the tunnel ends up down.
    reader.OnEnd("EOF");
    const ConnectionState end = state::VpnState.Value();
    Check(end == ConnectionState::Disconnected || end == ConnectionState::Failed);
  }
  return 0;
}
