#include "daemon/service/common/utils/identity.h"

#include "daemon/lib/machineid/machineid.h"
#include "daemon/service/state/state.h"

namespace brim::utils {

void KeepIdentity() {
  // An identifier that cannot be read yet is not kept: the state holds only a real one.
  if (auto id = machineid::GetMachineId(); !id.empty()) state::MachineId.Set(id);
  state::Platform.Set(machineid::GetPlatform());
}

Result<std::string> KeptSystemDrive() {
  if (auto known = state::SystemDrive.Get(); !known.empty()) return known;
  auto drive = machineid::GetWindowsInstallDrive();
  if (drive) state::SystemDrive.Set(*drive);
  return drive;
}

void RefreshDeviceInfo() {
  state::DeviceInfoCache.Set(machineid::GetDeviceInfo());
  state::HostName.Set(machineid::GetHostInfoes().hostname);
}

}  // namespace brim::utils
