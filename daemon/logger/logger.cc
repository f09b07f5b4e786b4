#include "daemon/logger/logger.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/logger/rotating_writer.h"

namespace brim::logger {

namespace {

constexpr std::array<std::string_view, 7> kLabels = {"PANI", "FATA", "ERRO", "WARN",
                                                     "INFO", "DEBU", "TRAC"};

// One sink shared by the per-level loggers; its output (stderr or a rotating file) can be
// replaced at any time under the sink's own lock.
class SwitchableSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void SetWriter(std::unique_ptr<RotatingWriter> writer) {
    std::unique_ptr<RotatingWriter> old;
    {
      std::lock_guard lock(mutex_);
      old = std::move(writer_);
      writer_ = std::move(writer);
    }
    // The old writer finishes its compression outside the lock.
  }

  RotatingWriter* Writer() {
    std::lock_guard lock(mutex_);
    return writer_.get();
  }

  void WaitIdle() {
    std::lock_guard lock(mutex_);
    if (writer_) writer_->WaitIdle();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string_view line(formatted.data(), formatted.size());
    if (writer_) {
      // A failed write loses the entry; logging never stops the service.
      (void)writer_->Write(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  void flush_() override {
    if (!writer_) std::fflush(stderr);
  }

 private:
  std::unique_ptr<RotatingWriter> writer_;
};

struct Registry {
  Registry() : sink(std::make_shared<SwitchableSink>()) {
    // The level label travels as the logger name; all filtering happens in Enabled().
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%d %H:%M:%S [%n] %v", spdlog::pattern_time_type::local, "\n"));
    for (std::size_t i = 0; i < kLabels.size(); ++i) {
      loggers[i] = std::make_shared<spdlog::logger>(std::string(kLabels[i]), sink);
      loggers[i]->set_level(spdlog::level::trace);
      loggers[i]->flush_on(spdlog::level::trace);
    }
  }
  std::shared_ptr<SwitchableSink> sink;
  std::array<std::shared_ptr<spdlog::logger>, 7> loggers;
  // Held while listeners are told, so a detach waits for a call under way.
  std::mutex taps_mutex;
  std::vector<std::pair<std::uint64_t, ErrorListener>> taps;
  std::uint64_t next_tap = 1;
};

Registry& Instance() {
  static Registry* registry = new Registry();  // never destroyed: tasks log until exit
  return *registry;
}

std::atomic<int> current_level{static_cast<int>(Level::kInfo)};

}  // namespace

std::string_view LevelLabel(Level level) {
  auto i = static_cast<std::size_t>(level);
  return i < kLabels.size() ? kLabels[i] : "UNKN";
}

void SetLevel(Level level) {
  current_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level GetLevel() { return static_cast<Level>(current_level.load(std::memory_order_relaxed)); }

bool Enabled(Level level) {
  return static_cast<int>(level) <= current_level.load(std::memory_order_relaxed);
}

void Write(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  auto i = static_cast<std::size_t>(level);
  if (i >= kLabels.size()) return;
  Instance().loggers[i]->log(spdlog::level::info, message);
}

std::string_view SubsystemName(Subsystem subsystem) {
  switch (subsystem) {
    case Subsystem::kTunnel:
      return "tunnel";
    case Subsystem::kChannel:
      return "channel";
    case Subsystem::kKnock:
      return "knock";
    case Subsystem::kLogin:
      return "login";
    case Subsystem::kAdapter:
      return "adapter";
    case Subsystem::kDns:
      return "dns";
    case Subsystem::kBaseline:
      return "baseline";
  }
  return "unknown";
}

ErrorTap::ErrorTap(ErrorListener listener) {
  if (!listener) return;
  auto& registry = Instance();
  std::lock_guard lock(registry.taps_mutex);
  id_ = registry.next_tap++;
  registry.taps.emplace_back(id_, std::move(listener));
}

void ErrorTap::Detach() {
  if (id_ == 0) return;
  auto& registry = Instance();
  std::lock_guard lock(registry.taps_mutex);
  std::erase_if(registry.taps, [this](const auto& tap) { return tap.first == id_; });
  id_ = 0;
}

void WriteError(Subsystem subsystem, std::string_view message) {
  Write(Level::kError, message);
  auto& registry = Instance();
  std::lock_guard lock(registry.taps_mutex);
  for (const auto& tap : registry.taps) tap.second(subsystem, message);
}

void ResetLoggerFile(const std::string& path, const Settings& settings) {
  RotatingWriter::Options options;
  options.path = path;
  // A size of zero or less means the writer's own default of 100 MiB; negative counts and ages
  // mean no limit, like zero.
  const std::int64_t size_mb = settings.max_size_mb > 0 ? settings.max_size_mb : 100;
  options.max_bytes = size_mb * 1024 * 1024;
  options.max_backups = settings.max_backups > 0 ? settings.max_backups : 0;
  options.max_age_days = settings.max_age_days > 0 ? settings.max_age_days : 0;
  options.compress = true;
  Instance().sink->SetWriter(std::make_unique<RotatingWriter>(std::move(options)));
}

void ResetToStderr() { Instance().sink->SetWriter(nullptr); }

void Sync() { Instance().sink->WaitIdle(); }

void Init(const std::function<std::string()>& log_path, const Settings& settings, bool debug_mode) {
  ResetLoggerFile(log_path ? log_path() : std::string(), settings);
  Info("Logger setup finish!");

  if (debug_mode) {
    Info("Log level debug ~");
    SetLevel(Level::kDebug);
  } else {
    Info("Log level info ~");
    SetLevel(Level::kInfo);
  }
}

void FollowDebugMode(observer::Stream<bool> changes, const std::stop_token& stop) {
  while (auto debug = observer::NextUnlessStopped(changes, stop)) {
    Info("debug mode update -> ", *debug);
    SetLevel(*debug ? Level::kDebug : Level::kInfo);
  }
}

}  // namespace brim::logger
