/*
 * Helpers that join paths, place the log, write files, and look for or end processes through
 * commands run by the platform layer. The platform's objects are looked up on each call and may be
 * null, so each helper has its own way out: a standard-library substitute, doing nothing, or an
 * error. File failures are logged or dropped here, not returned to the caller. Listing a process
 * takes two steps: IsProcessExist fetches and decodes the text, and ProcessListingContains judges
 * it.
 */
#include "daemon/service/common/utils/utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "daemon/constant/constant.h"
#include "daemon/service/common/utils/encoding.h"
#include "daemon/service/common/utils/identity.h"
#include "daemon/service/state/state.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/strings.h"

namespace brim::utils {

namespace fs = std::filesystem;

namespace {

std::string Separator() {
  auto* system = platform::Current().system;
  return system ? system->PathSeparator() : std::string(1, fs::path::preferred_separator);
}

// The system drive, kept in the shared state; empty when it cannot be determined, and the
// folder then hangs off the root of the current drive.
std::string SystemDrive() { return KeptSystemDrive().value_or(std::string()); }

}  // namespace

// Trailing separators are stripped first and one is put back, so with "/" as separator "/var//"
// and "log" give "/var/log". Stripping stops once `out` is no longer than one separator, which
// keeps a root: "/" and "log" give "/log".
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string sep = Separator();
  std::string out(dir);
  while (!out.empty() && out.size() > sep.size() && out.ends_with(sep)) {
    out.resize(out.size() - sep.size());
  }
  // An empty `dir` yields `name` alone; adding a separator would turn a relative name into one at
  // the root.
  if (out.empty() || out.ends_with(sep)) return out + std::string(name);
  return out + sep + std::string(name);
}

std::string GetLogPath() {
  std::string dir = state::Flags.Get().logPath;
  if (dir.empty()) {
    std::string sep = Separator();
    // Without a system drive the folder hangs off the root of the current drive.
    dir = SystemDrive() + sep + std::string(kDefaultLogFolder) + sep + "log";
  }
  // The log holds personal data from token claims: its folder is the service's own.
  (void)platform::CreatePrivateDirectories(dir);
  return JoinPath(dir, std::string(constant::kServiceName) + ".log");
}

void MkdirIfNotExist(const std::string& path) {
  std::error_code ec;
  if (path.empty() || fs::exists(path, ec)) return;
  fs::create_directories(path, ec);
  if (ec) return;
  // Only the last folder gets these permissions; parents created on the way keep the defaults of
  // create_directories. A path that already existed returned earlier, so its permissions are never
  // changed.
  fs::permissions(path,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

void WriteFile(std::string_view content, const std::string& path, OpenMode mode) {
  std::FILE* file = nullptr;
  if (mode == OpenMode::kAppendWriteOnly) {
    file = std::fopen(path.c_str(), "ab");
  } else {
    // Create when missing, otherwise overwrite from the start and keep any longer tail.
    file = std::fopen(path.c_str(), "r+b");
    // Only a missing file leads to "wb", which truncates. After any other failure, such as denied
    // access, `errno` still holds the reason for the log line below.
    if (!file && errno == ENOENT) file = std::fopen(path.c_str(), "wb");
  }
  if (!file) {
    // Taken before the logger is called, since later library calls may overwrite `errno`.
    const std::error_code reason(errno, std::generic_category());
    logger::Error("Open file error: ", "open ", path, ": ", reason.message(), "  path:", path);
    return;
  }
  char buffer[4096];
  // The stream uses this stack buffer until it is closed, so `fclose` must run before the function
  // returns.
  std::setvbuf(file, buffer, _IOFBF, sizeof(buffer));
  std::fwrite(content.data(), 1, content.size(), file);
  std::fflush(file);
  std::fclose(file);
}

void NewFileWithContent(std::string_view content, const std::string& path) {
  std::error_code ec;
  // kCreateWriteOnly does not truncate: writing "abc" over "12345" would leave "abc45". Removing
  // the old file first gets rid of that tail.
  fs::remove(path, ec);
  WriteFile(content, path, OpenMode::kCreateWriteOnly);
}

// Matching is case-sensitive and word by word. A word holds no whitespace, so a `name` with a
// space in it is never found, and an empty `name` matches the first word. Anything listed before
// "System" is not searched.
Result<bool> ProcessListingContains(std::string_view listing, std::string_view name) {
  auto start = listing.find("System");
  if (start == std::string_view::npos) {
    return ThrowError("no find: the process listing holds no System entry");
  }
  std::string_view rest = listing.substr(start);
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_space(rest[i])) ++i;
    std::size_t begin = i;
    while (i < rest.size() && !is_space(rest[i])) ++i;
    if (i > begin && rest.substr(begin, i - begin).find(name) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

Result<bool> IsProcessExist(std::string_view name) {
  // Stays empty when there is no runner or the command fails. ProcessListingContains then returns
  // an error, so a listing that could not be taken is not mistaken for a process that is gone.
  std::string listing;
  if (auto* runner = platform::Current().process) {
    platform::Command command;
    command.program = "cmd";
    command.args = {"/C", "tasklist"};
    auto out = runner->Run(command);
    if (out.ok()) listing = std::move(out.value().out);
    if (runner->OutputEncoding() == platform::TextEncoding::kGb18030) {
      // Image names are matched as text; undecodable output is searched as it came.
      if (auto text = Gb18030ToUtf8(listing); text.ok()) listing = std::move(text.value());
    }
  }
  return ProcessListingContains(listing, name);
}

// Selects by image name and not by pid, so every process running that image is a target. Without a
// runner nothing happens.
void KillProcess(std::string_view image_name) {
  auto* runner = platform::Current().process;
  if (!runner) return;
  platform::Command command;
  command.program = "taskkill.exe";
  command.args = {"/f", "/im", std::string(image_name)};
  (void)runner->Run(command);
}

std::string JoinBracketed(const std::vector<std::string>& items) {
  return "[" + platform::Join(items, " ") + "]";
}

std::string EnvOr(const char* name, std::string fallback) {
  auto* system = platform::Current().system;
  std::optional<std::string> value;
  if (system != nullptr) {
    // When the platform layer is present its answer is final: a variable it does not know gives
    // `fallback`, without a second look through `std::getenv`.
    value = system->GetEnv(name);
  } else if (const char* raw = std::getenv(name)) {  // NOLINT(concurrency-mt-unsafe): read only
    value = raw;
  }
  return value && !value->empty() ? *value : std::move(fallback);
}

// Despite its name this throws nothing; the caller has to return the Error. Logging comes first
// because the message is moved into the result.
Error ThrowError(std::string message) {
  logger::Error(std::string_view(message));
  return MakeError(std::move(message));
}

Error ThrowErrorIn(logger::Subsystem subsystem, std::string message) {
  logger::ErrorIn(subsystem, std::string_view(message));
  return MakeError(std::move(message));
}

}  // namespace brim::utils
