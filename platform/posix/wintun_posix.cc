// The Wintun library on the Linux host: the adapter itself is a TUN device that the adapter tool
// makes for each tunnel run, so "installing the driver" means making sure TUN devices can be made
// here. Nothing is created.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/posix/posix_backends.h"

namespace brim::platform::posix {

namespace {

Error SystemReason(const std::string& what, int err) {
  return MakeError(what + ": " + std::generic_category().message(err), err);
}

}  // namespace

PosixWintunLibrary::PosixWintunLibrary(std::string tun_device)
    : tun_device_(std::move(tun_device)) {}

Status PosixWintunLibrary::InstallDriver(const std::string& dll_path,
                                         const std::string& adapter_name) {
  // The library file must be there, as loading it would require on Windows.
  struct stat info {};
  if (::stat(dll_path.c_str(), &info) != 0) {
    return SystemReason("cannot load " + dll_path, errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return MakeError("cannot load " + dll_path + ": not a regular file");
  }
  if (::access(dll_path.c_str(), R_OK) != 0) {
    return SystemReason("cannot load " + dll_path, errno);
  }
  // Opening the clone device read-write is what making a TUN device needs first; it makes none.
  const int fd = ::open(tun_device_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return MakeError("cannot create adapter " + adapter_name +
                         ": TUN devices cannot be made here (" + tun_device_ + ": " +
                         std::generic_category().message(err) + ")",
                     err);
  }
  ::close(fd);
  return Ok();
}

}  // namespace brim::platform::posix
