#include "tools/hosttools/tun_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace brim::hosttools {

namespace {

// Takes the errno value as an argument and keeps it as the error's code, so callers can tell
// failures apart.
Error ErrnoError(const std::string& what, int err) {
  return MakeError(what + ": " + std::generic_category().message(err), err);
}

}  // namespace

bool InterfaceExists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

Status CreatePersistentTun(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return MakeError("invalid device name: " + name);
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return ErrnoError("/dev/net/tun", errno);
  ifreq request{};
  // A 16-bit field: IFF_TUN_EXCL is its top bit (the kernel reads the bits, not the sign).
  request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL);
  std::memcpy(request.ifr_name, name.data(), name.size());
  Status result;
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    result = ErrnoError("TUNSETIFF " + name, errno);
  } else if (::ioctl(fd, TUNSETPERSIST, 1) != 0) {
    result = ErrnoError("TUNSETPERSIST " + name, errno);
  }
  ::close(fd);
  return result;
}

Status DeleteInterface(const std::string& name) {
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return MakeError("no interface " + name, kNotFound);
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return ErrnoError("netlink socket", errno);
  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = RTM_DELLINK;
  // NLM_F_ACK makes the kernel answer success too; without it the recv below would block after a
  // successful delete.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  request.header.nlmsg_seq = 1;
  request.info.ifi_family = AF_UNSPEC;
  request.info.ifi_index = static_cast<int>(index);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  Status result;
  if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    result = ErrnoError("netlink send", errno);
  } else {
    alignas(nlmsghdr) char reply[4096];
    ssize_t n;
    while ((n = ::recv(fd, reply, sizeof reply, 0)) < 0 && errno == EINTR) {
    }
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (n < 0) {
      result = ErrnoError("netlink receive", errno);
    } else if (!NLMSG_OK(header, static_cast<unsigned>(n)) || header->nlmsg_type != NLMSG_ERROR) {
      // An acknowledgement is an NLMSG_ERROR message whose error is 0 on success, else a negated
      // errno: -1 becomes 1, EPERM.
      result = MakeError("netlink: unexpected reply");
    } else if (const auto* ack = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
               ack->error != 0) {
      result = ErrnoError("delete " + name, -ack->error);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace brim::hosttools
