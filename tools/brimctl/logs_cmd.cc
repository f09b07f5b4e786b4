// `logs [--lines N] [-f]`: the service's log, at the place the service names on its diagnostics
// listener; -f follows it, across rotations, until interrupted or its reader goes away.
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/brimctl/command.h"
#include "tools/brimctl/log_follow.h"

namespace brim::ctl {
namespace {

constexpr int kDefaultLines = 20;
constexpr int kMaxLines = 100000;

bool LogFile(const Context& ctx, std::string& file) {
  std::string body;
  std::string error;
  if (!DiagnosticsGet(ctx, "/debug/status", body, error, 2)) {
    std::cerr << "brimctl logs: the service names its log on its diagnostics listener: " << error
              << "\n";
    ctx.Fail(kExitCannotConnect, error, "the service names its log on its diagnostics listener");
    return false;
  }
  const auto page = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!page.is_object() || !page.contains("log") || !page["log"].is_object() ||
      !page["log"].contains("file") || !page["log"]["file"].is_string()) {
    std::cerr << "brimctl logs: the service at " << ctx.diag_address
              << " does not say where its log is (an older version?)\n";
    ctx.Fail(kExitCannotConnect,
             "the service at " + ctx.diag_address + " does not say where its log is",
             "an older version of the service? `brimctl --version` shows it");
    return false;
  }
  file = page["log"]["file"].get<std::string>();
  return true;
}

// Set by SIGINT or SIGTERM while following: a handler may only store to a lock-free atomic.
std::atomic<bool>& StopAsked() {
  static std::atomic<bool> asked{false};
  static_assert(std::atomic<bool>::is_always_lock_free);
  return asked;
}

extern "C" void AskStop(int /*signal*/) { StopAsked().store(true); }

// Follows until SIGINT or SIGTERM (taken here as a stop, not as the end of the process) or until
// standard output is closed. A stop is seen after the pause between two reads at the latest.
// Under --json each line of the log is one {"line": ...} object; a line still being written is
// held until its end comes.
class LineOutput {
 public:
  explicit LineOutput(const Context& ctx) : ctx_(ctx) {}
  void Write(const std::string& text) {
    if (!ctx_.json) {
      std::cout << text << std::flush;
      return;
    }
    pending_ += text;
    size_t start = 0;
    for (size_t end = pending_.find('\n'); end != std::string::npos;
         end = pending_.find('\n', start)) {
      std::string line = pending_.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      ctx_.Emit({{"line", line}});
      start = end + 1;
    }
    pending_.erase(0, start);
    // A line without an end is not held for ever.
    constexpr size_t kLongest = 1U << 20U;
    if (pending_.size() > kLongest) {
      ctx_.Emit({{"line", pending_}});
      pending_.clear();
    }
  }

 private:
  const Context& ctx_;
  std::string pending_;
};

int Follow(LogFollower& follower, LineOutput& out) {
  StopAsked().store(false);
  const auto old_int = std::signal(SIGINT, AskStop);
  const auto old_term = std::signal(SIGTERM, AskStop);
  if (old_int == SIG_ERR || old_term == SIG_ERR) return kExitUsage;
  constexpr auto kPause = std::chrono::milliseconds(200);
  while (!StopAsked().load()) {
    const std::string text = follower.Poll();
    if (!text.empty()) {
      out.Write(text);
      if (!std::cout) break;  // the reader went away
    }
    if (StopAsked().load()) break;
    std::this_thread::sleep_for(kPause);
  }
  (void)std::signal(SIGINT, old_int);
  (void)std::signal(SIGTERM, old_term);
  return kExitOk;
}

int Logs(Context& ctx, const std::vector<std::string>& raw_args) {
  std::vector<std::string> args = raw_args;
  const bool follow = TakeFlag(args, "--follow");
  int lines = kDefaultLines;
  std::string count;
  if (TakeValue(args, "--lines", count) &&
      (!ParseInt(count, lines) || lines < 0 || lines > kMaxLines)) {
    std::cerr << "brimctl logs: --lines needs a whole number from 0 to " << kMaxLines << ", not \""
              << count << "\"\n";
    return kExitUsage;
  }
  std::string file;
  if (!LogFile(ctx, file)) return kExitCannotConnect;
  LogFollower follower(file);
  std::string text;
  std::string error;
  if (!follower.Tail(static_cast<size_t>(lines), text, error)) {
    std::cerr << "brimctl logs: " << error
              << " (the service's log; run brimctl as a user who may read it)\n";
    return ctx.Fail(kExitFailedCode, error,
                    "the service's log; run brimctl as a user who may read it", {{"file", file}});
  }
  if (ctx.json && !follow) {
    // The lines shown, in one object.
    Json shown = Json::array();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      shown.push_back(line);
      start = end + 1;
    }
    ctx.Emit({{"file", file}, {"lines", shown}});
    return kExitOk;
  }
  LineOutput out(ctx);
  out.Write(text);
  return follow ? Follow(follower, out) : kExitOk;
}

bool CheckLogs(const std::vector<std::string>& args) {
  std::vector<std::string> rest = args;
  std::string count;
  int lines = 0;
  if (TakeValue(rest, "--lines", count) &&
      (!ParseInt(count, lines) || lines < 0 || lines > kMaxLines)) {
    std::cerr << "brimctl logs: --lines needs a whole number from 0 to " << kMaxLines << ", not \""
              << count << "\"\n";
    return false;
  }
  return true;
}

BRIMCTL_SUBCOMMAND(Subcommand{
    "logs",
    "",
    "show the service's log (the last 20 lines, or --lines N); -f follows it",
    0,
    0,
    Logs,
    "",
    /*needs_channel=*/false,
    {{"lines", "how many of the last lines to show (default 20)", true},
     {"follow", "keep showing what the service writes, across rotations, until Ctrl-C", false,
      "f"}},
    CheckLogs});

}  // namespace
}  // namespace brim::ctl
