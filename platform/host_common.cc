#include "platform/host.h"

#include <atomic>
#include <mutex>

namespace brim::platform {

// Implemented by the backend compiled for this system (posix/ or win32/).
Host MakeDefaultHost();

namespace {

std::mutex& HostMutex() {
  static std::mutex mutex;
  return mutex;
}

Host*& Installed() {
  static Host* host = nullptr;
  return host;
}

std::atomic<uint64_t>& Generation() {
  static std::atomic<uint64_t> generation{0};
  return generation;
}

}  // namespace

Host& Current() {
  std::lock_guard lock(HostMutex());
  Host*& installed = Installed();
  if (installed == nullptr) {
    static Host default_host = MakeDefaultHost();
    installed = &default_host;
  }
  return *installed;
}

ScopedHost::ScopedHost(const Host& host) : installed_(host) {
  Current();  // make sure the default exists before it is shadowed
  std::lock_guard lock(HostMutex());
  previous_ = Installed();
  Installed() = &installed_;
  Generation().fetch_add(1);
}

ScopedHost::~ScopedHost() {
  std::lock_guard lock(HostMutex());
  Installed() = previous_;
  Generation().fetch_add(1);
}

uint64_t HostGeneration() { return Generation().load(); }

}  // namespace brim::platform
