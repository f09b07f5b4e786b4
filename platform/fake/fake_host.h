// One fake of every seam, bundled: `host()` is the platform::Host to install in a test, e.g.
//   FakeHost fakes;  platform::ScopedHost scoped(fakes.host());
#pragma once

#include "platform/fake/fake_event_log.h"
#include "platform/fake/fake_instance_lock.h"
#include "platform/fake/fake_process.h"
#include "platform/fake/fake_registry.h"
#include "platform/fake/fake_system.h"
#include "platform/fake/fake_wintun.h"
#include "platform/host.h"

namespace brim::platform::fake {

struct FakeHost {
  FakeRegistry registry;
  FakeProcessRunner process;
  FakeSystemInfo system;
  FakeServiceDispatcher service;
  FakeNetworkInfo network;
  FakeDeviceStats device;
  FakeEventLog event_log;
  FakeProcessStats process_stats;
  FakeWintunLibrary wintun;
  FakeInstanceLocks instance;

  Host host() {
    return Host{&registry, &process,   &system,        &service, &network,
                &device,   &event_log, &process_stats, &wintun,  &instance};
  }
};

}  // namespace brim::platform::fake
