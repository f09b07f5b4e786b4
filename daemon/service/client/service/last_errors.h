// The last error of each subsystem, as the diagnostics listener shows it: what an operator needs
// to be told why, without reading the log. One entry per subsystem, its text capped.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/logger/logger.h"

namespace brim::service {

struct LastError {
  logger::Subsystem subsystem = logger::Subsystem::kTunnel;
  std::string text;
  std::chrono::system_clock::time_point time;
  // Counts the records of one LastErrors from 1: orders two entries of the same instant.
  std::uint64_t sequence = 0;
};

// Safe to use from any thread. Owned by the service core, fed by its logger::ErrorTap.
class LastErrors {
 public:
  // A longer text keeps its first part (whole UTF-8 characters) and ends in "...".
  static constexpr std::size_t kMaxText = 1024;

  // Replaces the subsystem's entry.
  void Record(logger::Subsystem subsystem, std::string_view text,
              std::chrono::system_clock::time_point time);
  // The entries recorded so far, in the subsystems' order.
  std::vector<LastError> Entries() const;

 private:
  mutable std::mutex mutex_;
  std::array<std::optional<LastError>, logger::kSubsystemCount> entries_;
  std::uint64_t recorded_ = 0;
};

// `text` cut to at most `max` bytes on a UTF-8 character boundary, "..." marking a cut.
std::string CapText(std::string_view text, std::size_t max);

}  // namespace brim::service
