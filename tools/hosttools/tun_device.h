// Persistent TUN devices of the Linux host, standing in for Wintun adapters.
#pragma once

#include <string>

#include "platform/result.h"

namespace brim::hosttools {

// Whether an interface of that name exists in this network namespace.
bool InterfaceExists(const std::string& name);

// Makes a TUN device (no packet information header, as OpenVPN opens it) that stays after this
// process ends. An existing device of that name is an error (code EBUSY), never shared.
Status CreatePersistentTun(const std::string& name);

// Removes an interface through rtnetlink; works while a program still holds the device open.
Status DeleteInterface(const std::string& name);

}  // namespace brim::hosttools
