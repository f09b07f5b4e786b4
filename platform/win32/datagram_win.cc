#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/datagram.h"
#include "platform/win32/win32_backends.h"

namespace brim::platform {
namespace {

static_assert(sizeof(sockaddr_in6) <= sizeof(SocketAddress::bytes));

const sockaddr* Raw(const SocketAddress& address) {
  return reinterpret_cast<const sockaddr*>(address.bytes.data());
}

int Family(const SocketAddress& address) { return Raw(address)->sa_family; }

Error Failure(const std::string& what, int code) {
  return win32::SystemError(what, static_cast<unsigned long>(code));
}

IoOutcome Outcome(int n) {
  if (n != SOCKET_ERROR) return {Io::kDone, static_cast<size_t>(n), 0};
  const int code = ::WSAGetLastError();
  if (code == WSAEWOULDBLOCK || code == WSAEINTR) return {Io::kWouldBlock, 0, code};
  // A datagram longer than the buffer: cut, as on other systems.
  if (code == WSAEMSGSIZE) return {Io::kDone, 0, code};
  return {Io::kFailed, 0, code};
}

SOCKET AsSocket(DatagramSocket::Handle handle) { return static_cast<SOCKET>(handle); }

// Every socket holds a reference to Winsock (counted by Winsock itself) until it is closed.
Status StartWinsock() {
  WSADATA wsa{};
  if (const int rc = ::WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0) return Failure("WSAStartup", rc);
  return {};
}

// A non-blocking socket of `family` that child processes do not inherit.
Result<SOCKET> Open(int family) {
  if (auto started = StartWinsock(); !started) return started.error();
  SOCKET s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    // Windows 7 before SP1 has no such flag: the handle is made uninheritable after the fact.
    s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) {
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
  }
  if (s == INVALID_SOCKET) {
    const int code = ::WSAGetLastError();
    ::WSACleanup();
    return Failure("socket", code);
  }
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    const int code = ::WSAGetLastError();
    ::closesocket(s);
    ::WSACleanup();
    return Failure("ioctlsocket", code);
  }
  return s;
}

}  // namespace

bool SocketAddress::operator==(const SocketAddress& other) const {
  if (size != other.size || size < sizeof(ADDRESS_FAMILY) || Family(*this) != Family(other)) {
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
  if (size < sizeof(ADDRESS_FAMILY)) return 0;
  if (Family(*this) == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(bytes.data())->sin_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in6*>(bytes.data())->sin6_port);
}

std::string SocketAddress::Text() const {
  if (size < sizeof(ADDRESS_FAMILY)) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (Family(*this) == AF_INET) {
    auto a = *reinterpret_cast<const sockaddr_in*>(bytes.data());
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(::ntohs(a.sin_port));
  }
  auto a = *reinterpret_cast<const sockaddr_in6*>(bytes.data());
  ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(::ntohs(a.sin6_port));
}

std::optional<SocketAddress> MakeSocketAddress(const std::string& address, uint16_t port) {
  SocketAddress out;
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = ::htons(port);
    std::memcpy(out.bytes.data(), &v4, sizeof v4);
    out.size = sizeof v4;
    return out;
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = ::htons(port);
    std::memcpy(out.bytes.data(), &v6, sizeof v6);
    out.size = sizeof v6;
    return out;
  }
  return std::nullopt;
}

std::string IoErrorText(int code) { return win32::ErrorText(static_cast<unsigned long>(code)); }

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
  auto s = Open(Family(address));
  if (!s) return s.error();
  DatagramSocket socket(static_cast<Handle>(*s));
  // No address sharing: on Windows a plain bind could otherwise take a port in use.
  BOOL exclusive = TRUE;
  ::setsockopt(*s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  if (::bind(*s, Raw(address), static_cast<int>(address.size)) != 0) {
    return Failure("bind", ::WSAGetLastError());
  }
  // A port-unreachable answer to a reply we sent would otherwise fail the next receive.
  BOOL report = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(*s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
             nullptr);
  return socket;
}

Result<DatagramSocket> DatagramSocket::Connect(const SocketAddress& peer) {
  auto s = Open(Family(peer));
  if (!s) return s.error();
  DatagramSocket socket(static_cast<Handle>(*s));
  if (::connect(*s, Raw(peer), static_cast<int>(peer.size)) != 0) {
    return Failure("connect", ::WSAGetLastError());
  }
  return socket;
}

Result<DatagramSocket> DatagramSocket::Loopback() {
  auto any = MakeSocketAddress("127.0.0.1", 0);
  auto socket = Bind(*any);
  if (!socket) return socket.error();
  auto self = socket->LocalAddress();
  if (!self) return self.error();
  if (::connect(AsSocket(socket->handle_), Raw(*self), static_cast<int>(self->size)) != 0) {
    return Failure("connect", ::WSAGetLastError());
  }
  return socket;
}

Result<SocketAddress> DatagramSocket::LocalAddress() const {
  SocketAddress out;
  int size = sizeof out.bytes;
  if (::getsockname(AsSocket(handle_), reinterpret_cast<sockaddr*>(out.bytes.data()), &size) != 0) {
    return Failure("getsockname", ::WSAGetLastError());
  }
  out.size = static_cast<uint32_t>(size);
  return out;
}

IoOutcome DatagramSocket::Send(std::span<const uint8_t> bytes) const {
  return Outcome(::send(AsSocket(handle_), reinterpret_cast<const char*>(bytes.data()),
                        static_cast<int>(bytes.size()), 0));
}

IoOutcome DatagramSocket::SendTo(std::span<const uint8_t> bytes, const SocketAddress& to) const {
  return Outcome(::sendto(AsSocket(handle_), reinterpret_cast<const char*>(bytes.data()),
                          static_cast<int>(bytes.size()), 0, Raw(to), static_cast<int>(to.size)));
}

IoOutcome DatagramSocket::ReceiveFrom(std::span<uint8_t> buffer, SocketAddress& from) const {
  int size = sizeof from.bytes;
  const int n = ::recvfrom(AsSocket(handle_), reinterpret_cast<char*>(buffer.data()),
                           static_cast<int>(buffer.size()), 0,
                           reinterpret_cast<sockaddr*>(from.bytes.data()), &size);
  IoOutcome outcome = Outcome(n);
  if (outcome.io == Io::kDone && n == SOCKET_ERROR) outcome.size = buffer.size();  // cut
  from.size = outcome.io == Io::kDone ? static_cast<uint32_t>(size) : 0;
  return outcome;
}

Status DatagramSocket::Close() {
  if (handle_ == kNone) return {};
  const SOCKET s = AsSocket(std::exchange(handle_, kNone));
  Status result;
  if (::closesocket(s) != 0) result = Failure("closesocket", ::WSAGetLastError());
  ::WSACleanup();
  return result;
}

struct ReadableSet::Entries {
  std::vector<WSAPOLLFD> fds;
};

ReadableSet::ReadableSet() : entries_(std::make_unique<Entries>()) {}
ReadableSet::~ReadableSet() = default;

void ReadableSet::Add(const DatagramSocket& socket) {
  entries_->fds.push_back(WSAPOLLFD{AsSocket(socket.handle()), POLLRDNORM, 0});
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
  const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(ms));
  if (n == SOCKET_ERROR) return Failure("WSAPoll", ::WSAGetLastError());
  return static_cast<size_t>(n);
}

bool ReadableSet::Readable(size_t position) const {
  return (entries_->fds[position].revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
}

}  // namespace brim::platform
