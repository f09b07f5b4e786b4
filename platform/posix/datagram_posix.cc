#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/datagram.h"

namespace brim::platform {
namespace {

static_assert(sizeof(sockaddr_in6) <= sizeof(SocketAddress::bytes));

const sockaddr* Raw(const SocketAddress& address) {
  return reinterpret_cast<const sockaddr*>(address.bytes.data());
}

int Family(const SocketAddress& address) { return Raw(address)->sa_family; }

Error Failure(const std::string& what, int code) {
  return MakeError(what + ": " + std::generic_category().message(code), code);
}

IoOutcome Outcome(ssize_t n) {
  if (n >= 0) return {Io::kDone, static_cast<size_t>(n), 0};
  const int code = errno;
  if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) return {Io::kWouldBlock, 0, code};
  return {Io::kFailed, 0, code};
}

// A socket of `family` that is non-blocking and closed on exec from its first moment.
Result<int> Open(int family) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return Failure("socket", errno);
  return fd;
}

}  // namespace

bool SocketAddress::operator==(const SocketAddress& other) const {
  if (size != other.size || size < sizeof(sa_family_t) || Family(*this) != Family(other)) {
    return size == other.size && size == 0;
  }
  if (Family(*this) == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(bytes.data());
    const auto* b = reinterpret_cast<const sockaddr_in*>(other.bytes.data());
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(bytes.data());
  const auto* b = reinterpret_cast<const sockaddr_in6*>(other.bytes.data());
  return a->sin6_port == b->sin6_port && a->sin6_scope_id == b->sin6_scope_id &&
         std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
}

uint16_t SocketAddress::Port() const {
  if (size < sizeof(sa_family_t)) return 0;
  if (Family(*this) == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(bytes.data())->sin_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in6*>(bytes.data())->sin6_port);
}

std::string SocketAddress::Text() const {
  if (size < sizeof(sa_family_t)) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (Family(*this) == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(bytes.data());
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(bytes.data());
  ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
}

std::optional<SocketAddress> MakeSocketAddress(const std::string& address, uint16_t port) {
  SocketAddress out;
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(out.bytes.data(), &v4, sizeof v4);
    out.size = sizeof v4;
    return out;
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(out.bytes.data(), &v6, sizeof v6);
    out.size = sizeof v6;
    return out;
  }
  return std::nullopt;
}

std::string IoErrorText(int code) { return std::generic_category().message(code); }

DatagramSocket::~DatagramSocket() { (void)Close(); }

DatagramSocket::DatagramSocket(DatagramSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)) {}

DatagramSocket& DatagramSocket::operator=(DatagramSocket&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

Result<DatagramSocket> DatagramSocket::Bind(const SocketAddress& address) {
  auto fd = Open(Family(address));
  if (!fd) return fd.error();
  DatagramSocket socket(*fd);
  if (::bind(*fd, Raw(address), address.size) != 0) return Failure("bind", errno);
  return socket;
}

Result<DatagramSocket> DatagramSocket::Connect(const SocketAddress& peer) {
  auto fd = Open(Family(peer));
  if (!fd) return fd.error();
  DatagramSocket socket(*fd);
  // Connecting binds the ephemeral port as well: no bind of our own.
  if (::connect(*fd, Raw(peer), peer.size) != 0) return Failure("connect", errno);
  return socket;
}

Result<DatagramSocket> DatagramSocket::Loopback() {
  auto any = MakeSocketAddress("127.0.0.1", 0);
  auto socket = Bind(*any);
  if (!socket) return socket.error();
  auto self = socket->LocalAddress();
  if (!self) return self.error();
  if (::connect(static_cast<int>(socket->handle_), Raw(*self), self->size) != 0) {
    return Failure("connect", errno);
  }
  return socket;
}

Result<SocketAddress> DatagramSocket::LocalAddress() const {
  SocketAddress out;
  socklen_t size = sizeof out.bytes;
  if (::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(out.bytes.data()),
                    &size) != 0) {
    return Failure("getsockname", errno);
  }
  out.size = size;
  return out;
}

IoOutcome DatagramSocket::Send(std::span<const uint8_t> bytes) const {
  return Outcome(::send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

IoOutcome DatagramSocket::SendTo(std::span<const uint8_t> bytes, const SocketAddress& to) const {
  return Outcome(::sendto(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                          Raw(to), to.size));
}

IoOutcome DatagramSocket::ReceiveFrom(std::span<uint8_t> buffer, SocketAddress& from) const {
  socklen_t size = sizeof from.bytes;
  const ssize_t n = ::recvfrom(static_cast<int>(handle_), buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(from.bytes.data()), &size);
  from.size = n >= 0 ? size : 0;
  return Outcome(n);
}

Status DatagramSocket::Close() {
  if (handle_ == kNone) return {};
  const int fd = static_cast<int>(std::exchange(handle_, kNone));
  if (::close(fd) != 0) return Failure("close", errno);
  return {};
}

struct ReadableSet::Entries {
  std::vector<pollfd> fds;
};

ReadableSet::ReadableSet() : entries_(std::make_unique<Entries>()) {}
ReadableSet::~ReadableSet() = default;

void ReadableSet::Add(const DatagramSocket& socket) {
  entries_->fds.push_back(pollfd{static_cast<int>(socket.handle()), POLLIN, 0});
}

void ReadableSet::RemoveSwap(size_t position) {
  auto& fds = entries_->fds;
  fds[position] = fds.back();
  fds.pop_back();
}

size_t ReadableSet::size() const { return entries_->fds.size(); }

Result<size_t> ReadableSet::Wait(std::chrono::milliseconds timeout) {
  auto& fds = entries_->fds;
  const auto ms = timeout.count() < 0 ? 0 : timeout.count() > 86400000 ? 86400000 : timeout.count();
  const int n = ::poll(fds.data(), fds.size(), static_cast<int>(ms));
  if (n < 0) {
    if (errno == EINTR) return size_t{0};
    return Failure("poll", errno);
  }
  return static_cast<size_t>(n);
}

bool ReadableSet::Readable(size_t position) const {
  return (entries_->fds[position].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

}  // namespace brim::platform
