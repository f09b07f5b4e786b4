// clang-format off
// Order matters: iphlpapi needs winsock2 and ws2tcpip first.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include "platform/win32/win32_backends.h"

namespace brim::platform::win32 {

namespace {

std::string AddressText(const SOCKET_ADDRESS& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* sa = address.lpSockaddr;
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  }
  return text;
}

std::string MaskText(unsigned prefix) {
  const uint32_t mask = prefix == 0 ? 0 : 0xffffffffu << (32 - (prefix > 32 ? 32 : prefix));
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xff) + "." +
         std::to_string((mask >> 8) & 0xff) + "." + std::to_string(mask & 0xff);
}

}  // namespace

Result<std::vector<NetAdapter>> Win32NetworkInfo::Adapters() {
  ULONG size = 16 * 1024;
  std::vector<BYTE> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_GATEWAYS, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<NetAdapter>{};
  if (rc != NO_ERROR) return SystemError("adapter addresses", rc);

  std::vector<NetAdapter> adapters;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
       a = a->Next) {
    NetAdapter adapter;
    adapter.name = Utf8(a->FriendlyName != nullptr ? a->FriendlyName : L"");
    adapter.description = Utf8(a->Description != nullptr ? a->Description : L"");
    adapter.index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
    adapter.hardware_address.assign(reinterpret_cast<const char*>(a->PhysicalAddress),
                                    a->PhysicalAddressLength);
    adapter.up = a->OperStatus == IfOperStatusUp;
    adapter.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    adapter.point_to_point = a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const std::string text = AddressText(u->Address);
      if (u->Address.lpSockaddr->sa_family == AF_INET) {
        adapter.ipv4.push_back(text);
        adapter.ipv4_masks.push_back(MaskText(u->OnLinkPrefixLength));
      } else {
        adapter.ipv6.push_back(text);
      }
    }
    for (auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) {
      adapter.dns_servers.push_back(AddressText(d->Address));
    }
    for (auto* g = a->FirstGatewayAddress; g != nullptr; g = g->Next) {
      adapter.gateways.push_back(AddressText(g->Address));
    }
    MIB_IF_ROW2 row{};
    row.InterfaceLuid = a->Luid;
    if (::GetIfEntry2(&row) == NO_ERROR) {
      adapter.bytes_received = row.InOctets;
      adapter.bytes_sent = row.OutOctets;
    }
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

Status Win32NetworkInfo::ProbeTcpListen(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return MakeError("bind: invalid address " + host + ":" + std::to_string(port),
                     ERROR_INVALID_PARAMETER);
  }
  addr.sin_port = ::htons(static_cast<u_short>(port));
  WSADATA wsa{};
  if (const int rc = ::WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0) {
    return SystemError("WSAStartup", static_cast<unsigned long>(rc));
  }
  Status result;
  // No SO_REUSEADDR: on Windows it would let the probe share a port that is in use.
  const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) {
    result = SystemError("socket", static_cast<unsigned long>(::WSAGetLastError()));
  } else {
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      result = SystemError("bind", static_cast<unsigned long>(::WSAGetLastError()));
    } else if (::listen(fd, 1) != 0) {
      result = SystemError("listen", static_cast<unsigned long>(::WSAGetLastError()));
    }
    ::closesocket(fd);
  }
  ::WSACleanup();
  return result;
}

}  // namespace brim::platform::win32
