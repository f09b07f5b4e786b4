// `tapctl.exe`: makes and removes the TUN device that stands for a Wintun adapter, and records
// which device it is under the adapter's name in the host root.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/posix/posix_backends.h"
#include "tools/hosttools/adapter_map.h"
#include "tools/hosttools/tapctl_args.h"
#include "tools/hosttools/tun_device.h"

namespace {

using namespace brim::hosttools;

// Prints to standard output and returns 1, so callers can write "return Fail(...)"; main uses 2
// for a bad command line.
int Fail(const std::string& message) {
  std::printf("tapctl: %s\n", message.c_str());
  return 1;
}

int Create(const std::string& dir, const std::string& name) {
  if (const auto device = FindDevice(dir, name)) {
    // A record whose device still exists means the name is in use. A record without a device is
    // dropped so that the name can be tied to a new one.
    if (InterfaceExists(*device)) {
      return Fail("adapter \"" + name + "\" already exists (device " + *device + ")");
    }
    (void)ForgetDevice(dir, *device);  // left from a device that is gone
  }
  // A name another tapctl took meanwhile fails TUNSETIFF (exclusive create): try the next one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A name counts as taken if either the interface or an entry of that name in the map directory
    // exists, so a new device does not collide with another adapter's record.
    const std::string device = NextDeviceName([&dir](const std::string& candidate) {
      return InterfaceExists(candidate) || std::filesystem::exists(dir + "/" + candidate);
    });
    if (device.empty()) return Fail("no free device name");
    auto created = CreatePersistentTun(device);
    if (!created) {
      // Only EBUSY is worth another round, in which the search sees the other process's device and
      // moves on; the loop limit keeps this from going on forever.
      if (created.error().code == EBUSY) continue;
      return Fail("cannot create a TUN device: " + created.message());
    }
    // The device outlives this process, and Delete finds devices through their record. One that
    // could not be recorded is therefore removed again.
    if (auto recorded = RecordAdapter(dir, device, name); !recorded) {
      (void)DeleteInterface(device);
      return Fail(recorded.message());
    }
    std::printf("Adapter \"%s\" created as TUN device %s\n", name.c_str(), device.c_str());
    return 0;
  }
  return Fail("no free device name");
}

int Delete(const std::string& dir, const std::string& name) {
  const auto device = FindDevice(dir, name);
  if (!device) return Fail("no adapter named \"" + name + "\"");
  // The device goes before its record: if deletion fails, the record remains and the command can
  // be repeated. A device already gone is no error, so its leftover record can still be cleared.
  if (auto deleted = DeleteInterface(*device);
      !deleted && deleted.error().code != brim::kNotFound) {
    return Fail("cannot delete device " + *device + ": " + deleted.message());
  }
  if (auto forgotten = ForgetDevice(dir, *device); !forgotten) return Fail(forgotten.message());
  std::printf("Adapter \"%s\" (device %s) deleted\n", name.c_str(), device->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto request = ParseTapctlArgs(args);
  if (!request) {
    std::printf("tapctl: %s\n%s", request.message().c_str(), kTapctlUsage);
    return 2;
  }
  const std::string dir = AdapterMapDir(brim::platform::posix::DefaultHostRoot());
  return request->action == TapctlRequest::Action::kCreate ? Create(dir, request->name)
                                                           : Delete(dir, request->name);
}
