// UDP sockets for a forwarder that runs on one thread: created non-blocking and not inherited in
// one call, and a wait for readability over many of them. The calls on the way of a datagram
// return plain outcomes rather than Results, so the common case builds no text.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace brim::platform {

// An IPv4 or IPv6 address with a port, in the form the system keeps it.
struct SocketAddress {
  std::array<uint8_t, 28> bytes{};
  uint32_t size = 0;
  bool operator==(const SocketAddress& other) const;
  uint16_t Port() const;  // 0 when there is no address
  // "192.0.2.1:53" or "[2001:db8::1]:53"; empty when there is none.
  std::string Text() const;
};

// `address` (IPv4 or IPv6 text) and `port`; nullopt when it is no address.
std::optional<SocketAddress> MakeSocketAddress(const std::string& address, uint16_t port);

enum class Io {
  kDone,        // `size` bytes went or came
  kWouldBlock,  // nothing to read, or no room to send, right now
  kFailed,      // `code` is the system's error number
};

struct IoOutcome {
  Io io = Io::kFailed;
  size_t size = 0;
  int code = 0;
};

// The system's text for an error number of an IoOutcome.
std::string IoErrorText(int code);

class DatagramSocket {
 public:
  using Handle = intptr_t;
  static constexpr Handle kNone = -1;

  DatagramSocket() = default;
  ~DatagramSocket();  // closes
  DatagramSocket(DatagramSocket&& other) noexcept;
  DatagramSocket& operator=(DatagramSocket&& other) noexcept;
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  // Bound to `address` (port 0: one the system picks), for serving. No address reuse: a port in
  // use is refused.
  static Result<DatagramSocket> Bind(const SocketAddress& address);
  // A fresh socket connected to `peer`. The system gives it a random ephemeral port of its own
  // and hands it datagrams of that peer only.
  static Result<DatagramSocket> Connect(const SocketAddress& peer);
  // Bound to a free port of 127.0.0.1 and connected to itself: what it sends it reads, and
  // nothing from elsewhere. Wakes a thread waiting on it.
  static Result<DatagramSocket> Loopback();

  bool is_open() const { return handle_ != kNone; }
  Handle handle() const { return handle_; }
  Result<SocketAddress> LocalAddress() const;

  IoOutcome Send(std::span<const uint8_t> bytes) const;
  IoOutcome SendTo(std::span<const uint8_t> bytes, const SocketAddress& to) const;
  // One datagram into `buffer`; a longer one is cut to the buffer's size.
  IoOutcome ReceiveFrom(std::span<uint8_t> buffer, SocketAddress& from) const;
  // Closes now (also done by the destructor), with the system's verdict.
  Status Close();

 private:
  explicit DatagramSocket(Handle handle) : handle_(handle) {}
  Handle handle_ = kNone;
};

// Sockets waited on for readability. Entries are numbered by position; removing one moves the
// last into its place. Not locked: one thread owns it.
class ReadableSet {
 public:
  ReadableSet();
  ~ReadableSet();
  ReadableSet(const ReadableSet&) = delete;
  ReadableSet& operator=(const ReadableSet&) = delete;

  // Watches `socket`, which must stay open while it is in the set; its position is size() - 1.
  void Add(const DatagramSocket& socket);
  // The last entry takes `position`.
  void RemoveSwap(size_t position);
  size_t size() const;
  // Waits until some entry can be read (a datagram or a pending error) or `timeout` passes;
  // the number of such entries.
  Result<size_t> Wait(std::chrono::milliseconds timeout);
  // After Wait: entry `position` can be read.
  bool Readable(size_t position) const;

 private:
  struct Entries;
  std::unique_ptr<Entries> entries_;
};

}  // namespace brim::platform
