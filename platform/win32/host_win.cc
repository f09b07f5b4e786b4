/*
 * Hands out a Host of pointers to one set of Windows backends, made on the first call and shared
 * by later ones. The statics own them, so callers must not delete them.
 */
#include "platform/host.h"
#include "platform/win32/win32_backends.h"

namespace brim::platform {

Host MakeDefaultHost() {
  static win32::Win32Registry registry;
  static win32::Win32ProcessRunner process;
  static win32::Win32SystemInfo system;
  static win32::Win32ServiceDispatcher service;
  static win32::Win32NetworkInfo network;
  static win32::Win32DeviceStats device;
  static win32::Win32EventLog event_log;
  static win32::Win32ProcessStats process_stats;
  static win32::Win32WintunLibrary wintun;
  static win32::Win32InstanceLocks instance;
  return Host{&registry, &process,   &system,        &service, &network,
              &device,   &event_log, &process_stats, &wintun,  &instance};
}

}  // namespace brim::platform
