/*
 * Simulates driver installation so that tests can control and observe overlapping calls. One mutex
 * guards all state, and one condition variable signals both a call's entry and the end of a hold.
 * A test calls Hold, starts its callers, waits in WaitForInside, then calls Release.
 */
#include "platform/fake/fake_wintun.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace brim::platform::fake {

void FakeWintunLibrary::SetFailure(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

void FakeWintunLibrary::Hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeWintunLibrary::Release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

bool FakeWintunLibrary::WaitForInside(int count, int timeout_ms) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return inside_ >= count; });
}

int FakeWintunLibrary::MaxInside() const {
  std::lock_guard lock(mutex_);
  return max_inside_;
}

std::vector<WintunInstall> FakeWintunLibrary::Installs() const {
  std::lock_guard lock(mutex_);
  return installs_;
}

bool FakeWintunLibrary::DriverInstalled() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

Status FakeWintunLibrary::InstallDriver(const std::string& dll_path,
                                        const std::string& adapter_name) {
  std::unique_lock lock(mutex_);
  installs_.push_back({dll_path, adapter_name});
  ++inside_;
  max_inside_ = std::max(max_inside_, inside_);
  changed_.notify_all();
  // Waiting gives up the mutex, so two held callers can raise inside_ to 2. With no hold it
  // returns without unlocking, so WaitForInside cannot see this call inside.
  changed_.wait(lock, [this] { return !held_; });
  --inside_;
  // Read after the wait, so a SetFailure made during the hold still decides the result.
  if (failure_) return *failure_;
  // As a real load would, it needs the library file.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dll_path, ec)) {
    return MakeError("cannot load " + dll_path + ": no such library file", kNotFound);
  }
  // Stays true even if a later call fails.
  installed_ = true;
  return Ok();
}

}  // namespace brim::platform::fake
