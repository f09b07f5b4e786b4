// Which TUN device stands for which Windows adapter name. Linux device names are short, so
// tapctl keeps the mapping in the host root: one file per device in "<root>/adapters", named as
// the device and holding the adapter name. The network backend reads the same folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brim::hosttools {

std::string AdapterMapDir(const std::string& host_root);

// A Linux interface name we make or accept: 1 to 15 of [a-z0-9_-], not starting with '-'.
bool IsDeviceName(std::string_view name);

// A Windows adapter name: 1 to 255 bytes, no control characters.
bool IsAdapterName(std::string_view name);

// The device recorded for `adapter_name`, if any.
std::optional<std::string> FindDevice(const std::string& dir, const std::string& adapter_name);

// Writes the mapping atomically (temporary file, then rename), creating `dir` when missing.
Status RecordAdapter(const std::string& dir, const std::string& device,
                     const std::string& adapter_name);

// Removes the mapping of `device`; absent is not an error.
Status ForgetDevice(const std::string& dir, const std::string& device);

// "brimtun0", "brimtun1", ...: the first name `taken` says no to; empty when all 100 are taken.
std::string NextDeviceName(const std::function<bool(const std::string&)>& taken);

}  // namespace brim::hosttools
