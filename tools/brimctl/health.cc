/*
 * Works out causes and remedies from the errors the service recorded, and checks a resource folder
 * on disk. ParseLastErrors turns the status page into a map by subsystem, from which NewestError
 * picks one entry and ErrorsSince those of a single tunnel run. HealthWarnings joins that map with
 * the login, channel and tunnel states; for a failed tunnel it dates the run, filters the errors
 * with ErrorsSince and has AdviseTunnelFailure name cause and next step. ResourceDirWarning stands
 * apart and uses none of the recorded errors.
 */
#include "tools/brimctl/health.h"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace brim::ctl {
namespace {

using Json = nlohmann::json;

// Whatever follows this marker, up to the end of the error text, is taken as the program's path.
constexpr std::string_view kNotFound = "program not found: ";
// Used both to recognise the path in an error text and to look for the file on disk, so the two
// checks agree on the name.
constexpr std::string_view kTunnelImage = "OvBrimVPNService.exe";
// One run's errors lie within its connect time-out (60 s) and a margin before it: an adapter or
// knock error older than that belongs to another run.
constexpr std::int64_t kRunSpanMs = 70'000;

bool Has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The resource folder of a missing tunnel executable's path: the path without its
// "cli/OvBrimVPNService.exe" (either separator); nullopt when the path does not end so.
std::optional<std::string> ResourceFolderOf(std::string_view path) {
  // Only the length of this text is used, 24 characters; the '?' holds the place of the separator,
  // which is tested on its own below.
  const std::string_view tail = "cli?OvBrimVPNService.exe";
  // Without this the unsigned subtraction below would wrap round for a short path.
  if (path.size() < tail.size()) return std::nullopt;
  const std::string_view end = path.substr(path.size() - tail.size());
  if (end.substr(0, 3) != "cli" || (end[3] != '/' && end[3] != '\\') ||
      end.substr(4) != kTunnelImage) {
    return std::nullopt;
  }
  // "/opt/res/cli/OvBrimVPNService.exe" gives "/opt/res", and a bare "cli/OvBrimVPNService.exe"
  // gives "". The loop keeps the last character so that a root folder stays "/": an empty result
  // is read by AdviseTunnelFailure as "no folder set".
  std::string folder(path.substr(0, path.size() - tail.size()));
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder;
}

}  // namespace

// Only `text` is required of an entry. The other members keep their defaults when missing or of
// the wrong type, so an entry without a time has time 0 and counts as very old.
std::map<std::string, SeenError> ParseLastErrors(const Json& page) {
  std::map<std::string, SeenError> out;
  // The order matters: operator[] on a const Json must not be given a missing key, so `contains`
  // is asked first.
  if (!page.is_object() || !page.contains("lastErrors") || !page["lastErrors"].is_object()) {
    return out;
  }
  for (const auto& [name, entry] : page["lastErrors"].items()) {
    if (!entry.is_object() || !entry.contains("text") || !entry["text"].is_string()) continue;
    SeenError seen{name, entry["text"].get<std::string>(), 0, {}, 0};
    if (entry.contains("timeMs") && entry["timeMs"].is_number_integer()) {
      seen.time_ms = entry["timeMs"].get<std::int64_t>();
    }
    // The JSON parser stores non-negative integers as unsigned, so a negative sequence is passed
    // over and stays 0.
    if (entry.contains("sequence") && entry["sequence"].is_number_unsigned()) {
      seen.sequence = entry["sequence"].get<std::uint64_t>();
    }
    if (entry.contains("timeText") && entry["timeText"].is_string()) {
      seen.time_text = entry["timeText"].get<std::string>();
    }
    out.emplace(name, std::move(seen));
  }
  return out;
}

// The sequence decides between errors of the same millisecond: at time 1000, sequence 5 beats
// sequence 3. If both are equal, the subsystem that sorts first by name stays.
std::optional<SeenError> NewestError(const std::map<std::string, SeenError>& errors) {
  std::optional<SeenError> newest;
  for (const auto& [name, error] : errors) {
    if (!newest || error.time_ms > newest->time_ms ||
        (error.time_ms == newest->time_ms && error.sequence > newest->sequence)) {
      newest = error;
    }
  }
  return newest;
}

// Expects errors already limited to one run, as ErrorsSince delivers them; an old adapter error
// would otherwise hide the real cause. A missing executable is tested first, then adapter and
// knock, because these name a cause where the tunnel's own text may only say that time ran out.
TunnelAdvice AdviseTunnelFailure(const RunErrors& errors) {
  const std::string& tunnel = errors.tunnel;
  if (const auto at = tunnel.find(kNotFound); at != std::string::npos) {
    const std::string program = tunnel.substr(at + kNotFound.size());
    const auto folder = ResourceFolderOf(program);
    const std::string fix =
        "run `brimctl ui set-client-option DIR` with the resource folder DIR that holds "
        "cli/OvBrimVPNService.exe";
    // A folder that is present but empty means the path began with "cli/", so nothing was
    // configured. A nullopt means the path has another shape, and the text below then names no
    // folder.
    if (folder && folder->empty()) {
      return {"no resource folder is set, so the tunnel executable " + program + " is not found",
              fix};
    }
    return {"the tunnel executable " + program + " is not there" +
                (folder ? " (resource folder " + *folder + ")" : ""),
            fix};
  }
  if (!errors.adapter.empty()) {
    return {"the virtual adapter could not be made: " + errors.adapter,
            "check that the resource folder's driver/ holds tapctl.exe and wintun.dll, and hand "
            "the folder over again with `brimctl ui set-client-option DIR`; `brimctl logs` shows "
            "tapctl's output"};
  }
  if (!errors.knock.empty()) {
    return {"the gateway refused or did not answer the knock: " + errors.knock,
            "check the gateway's address (`brimctl get-server-address`) and run `brimctl net "
            "inspect`"};
  }
  if (Has(tunnel, "connecting time out")) {
    return {"the tunnel did not connect within the connect time-out (60 s)",
            "the gateway's tunnel server did not answer: run `brimctl net inspect`; `brimctl logs` "
            "shows the tunnel executable's output"};
  }
  if (Has(tunnel, "Open file error") || Has(tunnel, "Write file error")) {
    return {"the service could not write the tunnel's configuration: " + tunnel,
            "check the service's disk and its rights on the folder named; `brimctl logs`"};
  }
  if (Has(tunnel, "failed! msg: EOF")) {
    return {"the tunnel executable ended before the tunnel came up",
            "its own words are in the service log (lines \"[openvpn stderr]\" and \"[openvpn "
            "connect]\"): `brimctl logs`"};
  }
  // An unrecognised error is passed on in the service's own words, with the log as the next step.
  if (!tunnel.empty()) return {tunnel, "`brimctl logs` has the service's account of the run"};
  return {"the service recorded no error for this run",
          "`brimctl logs` has the service's account of the run"};
}

// The limit is inclusive. A subsystem that is absent or too old leaves its string empty, which
// AdviseTunnelFailure reads as "nothing recorded".
RunErrors ErrorsSince(const std::map<std::string, SeenError>& errors, std::int64_t since_ms) {
  RunErrors run;
  const auto take = [&errors, since_ms](const char* name, std::string& into) {
    const auto found = errors.find(name);
    if (found != errors.end() && found->second.time_ms >= since_ms) into = found->second.text;
  };
  take("tunnel", run.tunnel);
  take("adapter", run.adapter);
  take("knock", run.knock);
  return run;
}

// At most two lines result, since the channel and the failed-login warnings need different login
// states.
std::vector<std::string> HealthWarnings(const HealthInput& input) {
  std::vector<std::string> out;
  const auto text_of = [&input](const char* name) {
    const auto found = input.errors.find(name);
    return found == input.errors.end() ? std::string() : found->second.text;
  };
  // A channel state the service did not tell gives no warning; only a known state other than the
  // two connected ones does.
  if (input.login_state == "Login" && input.channel && *input.channel != "Connected" &&
      *input.channel != "Reconnected") {
    const std::string why = text_of("channel");
    out.push_back("logged in, but the management channel is down (" + *input.channel + ")" +
                  (why.empty() ? "" : ": " + why));
  }
  if (input.tunnel_state == "Failed") {
    // The tunnel's own error dates the run: older adapter and knock errors are not its cause.
    RunErrors run;
    // A tunnel error at 200000 ms gives 130000: a knock error at 150000 is kept, an adapter error
    // at 120000 is dropped. Without a tunnel error the limit stays 0, and recorded adapter and
    // knock errors are then considered whatever their age.
    std::int64_t since = 0;
    if (const auto found = input.errors.find("tunnel"); found != input.errors.end()) {
      since = found->second.time_ms - kRunSpanMs;
    }
    run = ErrorsSince(input.errors, since);
    const TunnelAdvice advice = AdviseTunnelFailure(run);
    out.push_back("tunnel Failed: " + advice.cause + "; " + advice.next);
  }
  if (input.login_state == "LogFailed") {
    const std::string why = text_of("login");
    out.push_back("the last login failed" + (why.empty() ? std::string() : ": " + why) +
                  "; check the token and log in again (`brimctl up`)");
  }
  return out;
}

// Tests run from the broadest to the narrowest, so the warning names the first thing that is
// wrong. An empty `dir` counts as relative and as not existing.
std::string ResourceDirWarning(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path path(dir);
  // With an error_code the file queries do not throw; a query that fails reports false and so ends
  // in one of the warnings.
  std::error_code ec;
  const std::string relative =
      path.is_relative() ? " (a relative folder: the service reads it from its own working "
                           "folder, not this one)"
                         : "";
  if (!fs::exists(path, ec)) return "the folder " + dir + " does not exist" + relative;
  if (!fs::is_directory(path, ec)) return dir + " is not a folder" + relative;
  if (!fs::is_regular_file(path / "cli" / std::string(kTunnelImage), ec)) {
    return "the folder " + dir + " has no cli/OvBrimVPNService.exe, so no tunnel can start" +
           relative;
  }
  return {};
}

}  // namespace brim::ctl
