// Why something is wrong, from what the service recorded: the next step after a failed tunnel,
// the health warnings of `status`, and the check of a resource folder before it is handed over.
// Pure apart from ResourceDirWarning, which looks at the file system.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brim::ctl {

// One subsystem's last error as the diagnostics listener's status page gives it.
struct SeenError {
  std::string subsystem;  // "tunnel", "channel", "knock", "login", "adapter", "dns", "baseline"
  std::string text;
  std::int64_t time_ms = 0;    // since the epoch
  std::string time_text;       // the service's local time
  std::uint64_t sequence = 0;  // the service's order of recording
};

// The `lastErrors` member of the status page by subsystem; entries of the wrong shape are left
// out (the page comes from another program).
std::map<std::string, SeenError> ParseLastErrors(const nlohmann::json& status_page);

// The newest of them; nullopt when there is none.
std::optional<SeenError> NewestError(const std::map<std::string, SeenError>& errors);

// The errors of one tunnel run that can explain its failure (empty: none recorded).
struct RunErrors {
  std::string tunnel;
  std::string adapter;
  std::string knock;
};

struct TunnelAdvice {
  std::string cause;
  std::string next;  // what to do, with the brimctl command
};

// From the known causes to their remedies, first match first; anything else: the service log.
TunnelAdvice AdviseTunnelFailure(const RunErrors& errors);

// The errors recorded at or after `since_ms` (the run's start); the others belong to older runs.
RunErrors ErrorsSince(const std::map<std::string, SeenError>& errors, std::int64_t since_ms);

// What `status` gathered, as far as the warnings need it. A value the service did not tell is
// nullopt.
struct HealthInput {
  std::string login_state;             // "Login", "LogingIn", "Logout", "LogFailed"
  std::optional<std::string> channel;  // management channel state, from the status page
  std::string tunnel_state;            // "Connected", "Failed", ...
  std::map<std::string, SeenError> errors;
};

// One line per problem, most pressing first; empty when all is well. A knock whose user has not
// logged in (yet) is no problem: the UI logs in when it likes.
std::vector<std::string> HealthWarnings(const HealthInput& input);

// Why `dir` will not do as the resource folder (it does not exist, is no folder, or has no
// cli/OvBrimVPNService.exe); empty when it will. A relative `dir` is named as such: the service
// reads it from its own working folder, not the caller's.
std::string ResourceDirWarning(const std::string& dir);

}  // namespace brim::ctl
