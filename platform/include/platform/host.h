// The process-wide set of platform backends. Chosen once at start (real backends, or fakes in
// tests); code reaches the operating system only through these.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/device_stats.h"
#include "platform/event_log.h"
#include "platform/instance_lock.h"
#include "platform/network_info.h"
#include "platform/process.h"
#include "platform/process_stats.h"
#include "platform/registry.h"
#include "platform/service_dispatcher.h"
#include "platform/system_info.h"
#include "platform/wintun.h"

namespace brim::platform {

struct Host {
  Registry* registry = nullptr;
  ProcessRunner* process = nullptr;
  SystemInfo* system = nullptr;
  ServiceDispatcher* service = nullptr;
  NetworkInfo* network = nullptr;
  DeviceStats* device = nullptr;
  EventLog* event_log = nullptr;
  ProcessStats* process_stats = nullptr;
  WintunLibrary* wintun = nullptr;
  InstanceLocks* instance = nullptr;
};

// The current host; the real backends unless a test installed others.
Host& Current();

// Changes each time a host is installed or restored, so what was derived from the one before
// (the machine's identity, its platform name) is derived again.
uint64_t HostGeneration();

// Installs `host` for the life of the object (tests), restoring the previous one after.
class ScopedHost {
 public:
  explicit ScopedHost(const Host& host);
  ~ScopedHost();
  ScopedHost(const ScopedHost&) = delete;
  ScopedHost& operator=(const ScopedHost&) = delete;

 private:
  Host installed_;
  Host* previous_;
};

}  // namespace brim::platform
