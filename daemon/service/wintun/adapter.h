// The tunnel's Wintun virtual adapter: the driver installed once per process with its runtime
// files in place, and the adapter created and deleted around every tunnel run.
#pragma once

#include <mutex>
#include <string_view>

#include "platform/host.h"

namespace brim::wintun {

inline constexpr std::string_view kAdapterName = "Tarnwick ZTNA Client Adapter";
// Created and closed again only to make the system install the driver.
inline constexpr std::string_view kDriverAdapterName = "Wintun Driver Adapter";

// The driver installation and the adapter, owned by the service core. The driver is installed
// until one installation succeeds; a run holds the installer for its whole length, so an
// overlapping run waits and then finds the driver installed (or, after a failure, tries again
// itself). Creation and deletion of the adapter never overlap.
class Adapter {
 public:
  // `host` is copied (its backends outlive the adapter).
  explicit Adapter(const platform::Host& host);

  // Runs InstallWinTunDriver.
  void InitWindowsNetAdapter();
  // Copies the runtime files and installs the driver unless an earlier run succeeded.
  void InstallWinTunDriver();
  bool DriverInstalled() const;

  // Copies "vcruntime140.dll" from the resource folder "cli" into the system folder unless one
  // is there. Failures are printed on standard output.
  void copyVCRuntime() const;
  // Replaces "wintun.dll" in the working directory by the one in the resource folder "driver".
  // Failures are printed on standard output.
  void copyWintunDll() const;

  // Creates the adapter with "tapctl.exe" unless an interface of its name exists.
  void CreateBrimTun();
  // Deletes the adapter with "tapctl.exe", whether it exists or not.
  void DeleteBrimTun();

 private:
  const platform::Host host_;
  std::mutex adapter_lock_;  // held for the whole of a creation or a deletion
  mutable std::mutex install_mutex_;
  bool installed_ = false;  // set after a successful installation, cleared after a failed one
};

}  // namespace brim::wintun
