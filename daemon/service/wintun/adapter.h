// The tunnel's Wintun virtual adapter: the driver installed once per process with its runtime
// files in place, and the adapter created and deleted around every tunnel run.
#pragma once

#include <mutex>
#include <string_view>

namespace brim::wintun {

inline constexpr std::string_view kAdapterName = "Tarnwick ZTNA Client Adapter";
// Created and closed again only to make the system install the driver.
inline constexpr std::string_view kDriverAdapterName = "Wintun Driver Adapter";

// Installs the driver until one installation succeeds. A run holds the installer for its whole
// length, so an overlapping run waits and then finds the driver installed (or, after a failure,
// tries again itself).
class DriverInstaller {
 public:
  // Copies the runtime files and installs the driver unless an earlier run succeeded.
  void Install();
  bool Installed() const;

 private:
  mutable std::mutex mutex_;
  bool installed_ = false;  // set after a successful installation, cleared after a failed one
};

// Runs InstallWinTunDriver.
void InitWindowsNetAdapter();

// Installs the driver once per process (the process-wide DriverInstaller).
void InstallWinTunDriver();

// Copies "vcruntime140.dll" from the resource folder "cli" into the system folder unless one is
// there. Failures are printed on standard output.
void copyVCRuntime();

// Replaces "wintun.dll" in the working directory by the one in the resource folder "driver".
// Failures are printed on standard output.
void copyWintunDll();

// Creates the adapter with "tapctl.exe" unless an interface of its name exists.
void CreateBrimTun();

// Deletes the adapter with "tapctl.exe", whether it exists or not.
void DeleteBrimTun();

}  // namespace brim::wintun
