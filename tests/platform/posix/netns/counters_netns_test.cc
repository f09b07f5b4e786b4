// The counters of one interface follow the kernel's links: a veth link made inside a network
// namespace of the test's own is found, counts what is sent through it, and is gone once
// deleted. The namespace belongs to a child process and ends with it, failure included; its
// addresses are from 198.18.0.0/15. Needs root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/posix_backends.h"
#include "tests/platform/temp_dir.h"

namespace brim::platform {
namespace {

constexpr const char* kLink = "brimveth0";
constexpr const char* kPeer = "brimveth1";

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::_Exit(1);
}

void Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execvp("ip", argv.data());
    std::_Exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    Fail(args[0] + " " + args[1] + " " + args[2] + " failed");
  }
}

std::optional<InterfaceCounters> Read(posix::PosixNetworkInfo& network) {
  auto read = network.CountersOf(kLink);
  if (!read.ok()) Fail("CountersOf: " + read.message());
  return *read;
}

void SendThroughTheLink() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "198.18.7.2", &to.sin_addr);
  const char payload[100] = {};
  if (fd < 0 || ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to) != static_cast<ssize_t>(sizeof payload)) {
    Fail(std::string("send: ") + std::strerror(errno));
  }
  ::close(fd);
}

void InOwnNamespace(const std::string& map_dir) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) Fail("unshare: " + std::string(strerror(errno)));
  // This namespace's links under /sys/class/net: sysfs mounted afresh, seen by no one else.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
    Fail("mount sysfs: " + std::string(strerror(errno)));
  }
  posix::NetworkFiles files;
  files.adapter_map = map_dir;
  posix::PosixNetworkInfo network(files);
  if (Read(network)) Fail("found before it was made");
  Ip({"link", "add", kLink, "type", "veth", "peer", "name", kPeer});
  const auto made = Read(network);
  if (!made) Fail("not found once made");
  Ip({"addr", "add", "198.18.7.1/24", "dev", kLink});
  // A known neighbour: the datagram leaves at once, with no address resolution first.
  Ip({"neigh", "add", "198.18.7.2", "lladdr", "02:00:00:00:00:02", "dev", kLink});
  Ip({"link", "set", kPeer, "up"});
  Ip({"link", "set", kLink, "up"});
  const auto before = Read(network);
  SendThroughTheLink();
  const auto after = Read(network);
  if (!before || !after || after->bytes_sent < before->bytes_sent + 100) {
    Fail("the bytes sent were not counted on the next read");
  }
  Ip({"link", "del", kLink});
  if (Read(network)) Fail("still found once deleted");
  Ip({"link", "add", kLink, "type", "veth", "peer", "name", kPeer});
  const auto again = Read(network);
  if (!again || again->bytes_sent != 0) Fail("the link made again is not read afresh");
  std::_Exit(0);
}

TEST(InterfaceCountersNetnsTest, SeeLinksComeCountAndGo) {
  ASSERT_EQ(::geteuid(), 0U) << "needs root: the test makes a network namespace of its own";
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir map_dir;
  EXPECT_EXIT(InOwnNamespace(map_dir.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brim::platform
