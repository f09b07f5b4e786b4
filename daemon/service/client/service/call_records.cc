#include "daemon/service/client/service/call_records.h"

namespace brim::service {

void Diagnostics::RecordCall(CallRecord record) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(record));
  while (calls_.size() > kMaxCalls) calls_.pop_front();
}

void Diagnostics::SetReady() {
  std::lock_guard lock(mutex_);
  not_ready_.clear();
}

void Diagnostics::SetNotReady(std::string reason) {
  std::lock_guard lock(mutex_);
  not_ready_ = std::move(reason);
}

std::string Diagnostics::NotReadyReason() const {
  std::lock_guard lock(mutex_);
  return not_ready_;
}

void Diagnostics::BeginCall(const void* call) {
  std::lock_guard lock(mutex_);
  live_[call] = 0;
}

bool Diagnostics::NoteReplyCode(const void* call, int reply_code) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(call);
  if (it == live_.end()) return false;
  it->second = reply_code;
  return true;
}

int Diagnostics::EndCall(const void* call) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(call);
  // Zero therefore means either an unknown call or one for which no other code was noted.
  if (it == live_.end()) return 0;
  const int code = it->second;
  live_.erase(it);
  return code;
}

void Diagnostics::RecordEvent(std::string text) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::chrono::system_clock::now(), std::move(text)});
  while (events_.size() > kMaxEvents) events_.pop_front();
}

std::vector<CallRecord> Diagnostics::Calls() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, oldest first, which the caller can read without the lock.
  return {calls_.begin(), calls_.end()};
}

std::vector<EventRecord> Diagnostics::Events() const {
  std::lock_guard lock(mutex_);
  return {events_.begin(), events_.end()};
}

}  // namespace brim::service
