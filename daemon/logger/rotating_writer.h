// A size-rotating log file: before a write would grow the file beyond the limit, the file is
// renamed to "<base>-<UTC time>.log" and a new one is started; rotated files are then gzipped,
// and pruned by count and by the age encoded in their names, on a maintenance thread so the
// writer never waits for compression.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/result.h"

namespace brim::logger {

class RotatingWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    std::string path;
    std::int64_t max_bytes = std::int64_t{1024} * 1024;
    int max_backups = 5;   // 0: keep all
    int max_age_days = 7;  // 0: keep regardless of age
    bool compress = true;
    Clock clock;  // empty: the system clock
  };

  explicit RotatingWriter(Options options);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `data` as one piece. A piece larger than the limit fails and is not written.
  Status Write(std::string_view data);

  // Closes the current file and starts a new one, as if the limit had been reached.
  Status Rotate();

  // Waits for pending compression and pruning.
  void WaitIdle();

  // Name of a rotated file made at `when`, e.g. "app-2024-01-09T08-05-00.000.log".
  static std::string BackupName(const std::string& path,
                                std::chrono::system_clock::time_point when);
  // The time stamp encoded in a rotated file's name (with or without ".gz").
  static std::optional<std::chrono::system_clock::time_point> ParseBackupTime(
      const std::string& file_name, const std::string& path);

 private:
  std::chrono::system_clock::time_point Now() const;
  Status OpenExistingOrNew(std::int64_t write_len);
  Status OpenNew();
  Status RotateLocked();
  void Close();
  void RequestMaintenance();
  void MaintenanceLoop();
  void Maintain();

  Options options_;
  std::mutex mutex_;  // file, size
  std::FILE* file_ = nullptr;
  std::int64_t size_ = 0;

  std::mutex mill_mutex_;
  std::condition_variable mill_cv_;
  bool mill_pending_ = false;
  bool mill_running_ = false;
  bool stopping_ = false;
  std::thread mill_thread_;
};

}  // namespace brim::logger
