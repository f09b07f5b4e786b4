#include "daemon/service/client/service/last_errors.h"

#include <utility>

namespace brim::service {

std::string CapText(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  constexpr std::string_view kMark = "...";
  std::size_t keep = max > kMark.size() ? max - kMark.size() : 0;
  // Back up over continuation bytes so no character is split.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0U) == 0x80U) --keep;
  return std::string(text.substr(0, keep)) + std::string(kMark.substr(0, max - keep));
}

void LastErrors::Record(logger::Subsystem subsystem, std::string_view text,
                        std::chrono::system_clock::time_point time) {
  const auto index = static_cast<std::size_t>(subsystem);
  if (index >= entries_.size()) return;
  LastError entry{subsystem, CapText(text, kMaxText), time, 0};
  std::lock_guard lock(mutex_);
  entry.sequence = ++recorded_;
  entries_[index] = std::move(entry);
}

std::vector<LastError> LastErrors::Entries() const {
  std::vector<LastError> out;
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    if (entry) out.push_back(*entry);
  }
  return out;
}

}  // namespace brim::service
