// TUN devices, made only inside a network namespace of the test's own (a forked child that
// unshares its network namespace), so the machine's interfaces are never touched.
#include "tools/hosttools/tun_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brim::hosttools {
namespace {

// Runs `body` in a child in a fresh network namespace; its exit status, or -1 when no namespace
// could be made.
template <typename Body>
int InOwnNetworkNamespace(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return 99;
  return WEXITSTATUS(status) == 100 ? -1 : WEXITSTATUS(status);
}

TEST(TunDeviceTest, CreatesExclusivelyAndDeletesEvenWhileHeldOpen) {
  const int result = InOwnNetworkNamespace([] {
    // Each check has its own exit code, so a failure says which.
    if (InterfaceExists("brimtun0")) return 1;
    if (!CreatePersistentTun("brimtun0").ok()) return 2;
    if (!InterfaceExists("brimtun0")) return 3;  // outlives the descriptor that made it
    auto again = CreatePersistentTun("brimtun0");
    if (again.ok() || again.error().code != EBUSY) return 4;  // never shared
    if (CreatePersistentTun("").ok() || CreatePersistentTun("sixteen-chars-xx").ok()) return 5;
    // Attached as openvpn attaches to it; deleting must not wait for it to let go.
    const int held = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strcpy(request.ifr_name, "brimtun0");
    if (held < 0 || ::ioctl(held, TUNSETIFF, &request) != 0) return 9;
    if (!DeleteInterface("brimtun0").ok()) return 6;
    ::close(held);
    if (InterfaceExists("brimtun0")) return 7;
    auto missing = DeleteInterface("brimtun0");
    if (missing.ok() || missing.error().code != kNotFound) return 8;
    return 0;
  });
  if (result == -1) GTEST_SKIP() << "cannot make a network namespace (needs CAP_SYS_ADMIN)";
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace brim::hosttools
