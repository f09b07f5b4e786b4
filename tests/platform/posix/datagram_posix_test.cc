// What only this system shows of a datagram socket: non-blocking and closed on exec from birth,
// and a peer's refusal as an error to read (Wine, where the Windows build is tested, reports none).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/datagram.h"

namespace brim::platform {
namespace {

using namespace std::chrono_literals;

TEST(DatagramPosixTest, SocketsAreNonBlockingAndNotInherited) {
  auto server = DatagramSocket::Bind(*MakeSocketAddress("127.0.0.1", 0));
  ASSERT_TRUE(server) << server.message();
  auto client = DatagramSocket::Connect(*server->LocalAddress());
  ASSERT_TRUE(client) << client.message();
  auto wake = DatagramSocket::Loopback();
  ASSERT_TRUE(wake) << wake.message();
  for (const DatagramSocket* socket : {&*server, &*client, &*wake}) {
    const int fd = static_cast<int>(socket->handle());
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  }
}

TEST(DatagramPosixTest, RefusedPeerShowsAsAReadableError) {
  // A port nobody listens on: the refusal comes back as an error on the connected socket.
  SocketAddress gone;
  {
    auto closed = DatagramSocket::Bind(*MakeSocketAddress("127.0.0.1", 0));
    ASSERT_TRUE(closed) << closed.message();
    gone = *closed->LocalAddress();
  }
  auto client = DatagramSocket::Connect(gone);
  ASSERT_TRUE(client) << client.message();
  ASSERT_EQ(client->Send(std::vector<uint8_t>{1}).io, Io::kDone);
  ReadableSet set;
  set.Add(*client);
  auto ready = set.Wait(5000ms);
  ASSERT_TRUE(ready);
  ASSERT_EQ(*ready, 1u);
  std::vector<uint8_t> buffer(8);
  SocketAddress from;
  IoOutcome outcome = client->ReceiveFrom(buffer, from);
  EXPECT_EQ(outcome.io, Io::kFailed);
  EXPECT_FALSE(IoErrorText(outcome.code).empty());
}

}  // namespace
}  // namespace brim::platform
