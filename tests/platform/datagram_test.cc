// UDP sockets of this system's backend, on 127.0.0.1: connected sockets take only their peer's
// datagrams, each on a port of its own; reads never block; the readable set wakes for a datagram,
// or the loopback wake, and keeps its positions through removals.
#include "platform/datagram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <vector>

namespace brim::platform {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `socket` has a datagram and reads it.
IoOutcome ReadSoon(DatagramSocket& socket, std::vector<uint8_t>& buffer, SocketAddress& from) {
  ReadableSet set;
  set.Add(socket);
  auto ready = set.Wait(5000ms);
  if (!ready || *ready != 1 || !set.Readable(0)) return {};
  return socket.ReceiveFrom(buffer, from);
}

DatagramSocket Server() {
  auto bound = DatagramSocket::Bind(*MakeSocketAddress("127.0.0.1", 0));
  EXPECT_TRUE(bound) << (bound ? "" : bound.message());
  return bound ? std::move(*bound) : DatagramSocket();
}

TEST(DatagramTest, AddressesFromTextAndBack) {
  EXPECT_EQ(MakeSocketAddress("192.0.2.1", 53)->Text(), "192.0.2.1:53");
  EXPECT_EQ(MakeSocketAddress("::1", 5353)->Text(), "[::1]:5353");
  EXPECT_EQ(*MakeSocketAddress("192.0.2.1", 53), *MakeSocketAddress("192.0.2.1", 53));
  EXPECT_FALSE(*MakeSocketAddress("192.0.2.1", 53) == *MakeSocketAddress("192.0.2.1", 54));
  EXPECT_FALSE(*MakeSocketAddress("192.0.2.1", 53) == *MakeSocketAddress("192.0.2.2", 53));
  for (const char* bad : {"", "dns.example", "1.2.3", "256.1.1.1", "1.2.3.4 "}) {
    EXPECT_FALSE(MakeSocketAddress(bad, 53)) << bad;
  }
}

TEST(DatagramTest, ConnectedSocketsTakeOnlyTheirPeerOnPortsOfTheirOwn) {
  DatagramSocket server = Server();
  DatagramSocket stranger = Server();
  ASSERT_TRUE(server.is_open() && stranger.is_open());
  const SocketAddress at = *server.LocalAddress();

  std::set<std::string> ports;
  std::vector<DatagramSocket> clients;
  for (int i = 0; i < 4; ++i) {
    auto client = DatagramSocket::Connect(at);
    ASSERT_TRUE(client) << client.message();
    ports.insert(client->LocalAddress()->Text());
    clients.push_back(std::move(*client));
  }
  EXPECT_EQ(ports.size(), 4u) << "every connected socket has a port of its own";
  EXPECT_EQ(ports.count("127.0.0.1:0"), 0u);

  DatagramSocket& client = clients.front();
  std::vector<uint8_t> buffer(64);
  SocketAddress from;
  EXPECT_EQ(client.ReceiveFrom(buffer, from).io, Io::kWouldBlock) << "reads never block";

  const std::vector<uint8_t> query = {1, 2, 3};
  ASSERT_EQ(client.Send(query).io, Io::kDone);
  IoOutcome got = ReadSoon(server, buffer, from);
  ASSERT_EQ(got.io, Io::kDone);
  EXPECT_EQ(got.size, 3u);
  EXPECT_EQ(from, *client.LocalAddress());

  // A stranger's datagram to the client's port never reaches it; the peer's does.
  ASSERT_EQ(stranger.SendTo(std::vector<uint8_t>{6, 6}, from).io, Io::kDone);
  ASSERT_EQ(server.SendTo(std::vector<uint8_t>{4, 5}, from).io, Io::kDone);
  got = ReadSoon(client, buffer, from);
  ASSERT_EQ(got.io, Io::kDone);
  EXPECT_EQ(got.size, 2u);
  EXPECT_EQ(buffer[0], 4);
  EXPECT_EQ(from, at);
  EXPECT_EQ(client.ReceiveFrom(buffer, from).io, Io::kWouldBlock);

  // A datagram longer than the buffer is cut to it.
  ASSERT_EQ(server.SendTo(std::vector<uint8_t>(100, 7), *client.LocalAddress()).io, Io::kDone);
  std::vector<uint8_t> small(10);
  got = ReadSoon(client, small, from);
  EXPECT_EQ(got.io, Io::kDone);
  EXPECT_EQ(got.size, 10u);
}

TEST(DatagramTest, BindRefusesAPortInUse) {
  DatagramSocket server = Server();
  auto again = DatagramSocket::Bind(*server.LocalAddress());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().code, 0);
  EXPECT_FALSE(again.message().empty());
  EXPECT_TRUE(server.Close());
  EXPECT_FALSE(server.is_open());
  EXPECT_TRUE(server.Close()) << "closing twice is harmless";
}

TEST(DatagramTest, ReadableSetWakesForDatagramsAndKeepsPositions) {
  auto wake = DatagramSocket::Loopback();
  ASSERT_TRUE(wake) << wake.message();
  DatagramSocket a = Server();
  DatagramSocket b = Server();
  ReadableSet set;
  set.Add(*wake);
  set.Add(a);
  set.Add(b);
  ASSERT_EQ(set.size(), 3u);
  auto none = set.Wait(10ms);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);

  // The wake socket reads what it sent itself.
  ASSERT_EQ(wake->Send(std::vector<uint8_t>{1}).io, Io::kDone);
  auto one = set.Wait(5000ms);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1u);
  EXPECT_TRUE(set.Readable(0));
  EXPECT_FALSE(set.Readable(1) || set.Readable(2));
  std::vector<uint8_t> buffer(8);
  SocketAddress from;
  EXPECT_EQ(wake->ReceiveFrom(buffer, from).io, Io::kDone);
  EXPECT_EQ(from, *wake->LocalAddress());

  // Removing the wake socket moves b into its place.
  set.RemoveSwap(0);
  ASSERT_EQ(set.size(), 2u);
  ASSERT_EQ(a.SendTo(std::vector<uint8_t>{2}, *b.LocalAddress()).io, Io::kDone);
  auto ready = set.Wait(5000ms);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, 1u);
  EXPECT_TRUE(set.Readable(0));
  EXPECT_FALSE(set.Readable(1));
}

}  // namespace
}  // namespace brim::platform
