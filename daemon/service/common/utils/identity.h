// The device identity kept in the shared state: the machine identity package computes the
// values, these write them where the rest of the service reads them.
#pragma once

#include <string>

#include "platform/result.h"

namespace brim::utils {

// The machine identifier and platform text, computed and kept (at initialisation).
void KeepIdentity();

// The system drive as kept in the shared state; determined on first use (and kept then).
Result<std::string> KeptSystemDrive();

// Replaces the shared device information and host name.
void RefreshDeviceInfo();

}  // namespace brim::utils
