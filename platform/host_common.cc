#include "platform/host.h"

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
}

ScopedHost::~ScopedHost() {
  std::lock_guard lock(HostMutex());
  Installed() = previous_;
}

}  // namespace brim::platform
