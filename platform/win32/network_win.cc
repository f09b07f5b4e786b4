// clang-format off
// Order matters: iphlpapi needs winsock2 and ws2tcpip first.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <icmpapi.h>
#include <winhttp.h>
// clang-format on

#include <memory>

#include "platform/win32/win32_backends.h"

namespace brim::platform::win32 {

namespace {

// Gives an empty string for a null address or a family other than IPv4 and IPv6, as the zeroed
// buffer is then returned untouched.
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
  // On overflow the call writes the size it needs into `size`, and the next round allocates that
  // much. Adapters can appear between two calls, so one retry may not do; after four rounds the
  // overflow is returned as an error.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_GATEWAYS, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<NetAdapter>{};
  if (rc != NO_ERROR) return SystemError("adapter addresses", rc);

  std::vector<NetAdapter> adapters;
  // The list nodes, and the strings and addresses they point to, live inside `buffer`, so it must
  // stay unchanged until the loop ends.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
       a = a->Next) {
    NetAdapter adapter;
    adapter.name = Utf8(a->FriendlyName != nullptr ? a->FriendlyName : L"");
    adapter.description = Utf8(a->Description != nullptr ? a->Description : L"");
    // IfIndex is 0 when the interface has no IPv4, and the IPv6 index stands in.
    adapter.index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
    // Raw bytes, not text: they may contain zeros, so the length is passed along.
    adapter.hardware_address.assign(reinterpret_cast<const char*>(a->PhysicalAddress),
                                    a->PhysicalAddressLength);
    adapter.up = a->OperStatus == IfOperStatusUp;
    adapter.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    adapter.point_to_point = a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL;
    adapter.dhcp_enabled = (a->Flags & IP_ADAPTER_DHCP_ENABLED) != 0;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const std::string text = AddressText(u->Address);
      if (u->Address.lpSockaddr->sa_family == AF_INET) {
        adapter.ipv4.push_back(text);
        // Pushed in step with ipv4, so the same position in both lists belongs together. IPv6
        // entries get no mask or prefix.
        adapter.ipv4_masks.push_back(MaskText(u->OnLinkPrefixLength));
      } else {
        adapter.ipv6.push_back(text);
      }
    }
    // DNS servers and, below, gateways of both address families go into one list each, in the
    // order Windows gives them.
    for (auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) {
      adapter.dns_servers.push_back(AddressText(d->Address));
    }
    for (auto* g = a->FirstGatewayAddress; g != nullptr; g = g->Next) {
      adapter.gateways.push_back(AddressText(g->Address));
    }
    MIB_IF_ROW2 row{};
    // The LUID alone selects the row. If the lookup fails, the adapter is still listed, just
    // without counters from here.
    row.InterfaceLuid = a->Luid;
    if (::GetIfEntry2(&row) == NO_ERROR) {
      adapter.bytes_received = row.InOctets;
      adapter.bytes_sent = row.OutOctets;
    }
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

// Tries a real bind and listen on an IPv4 address, then closes the socket. The answer holds only
// for that moment, as another program may take the port afterwards.
Status Win32NetworkInfo::ProbeTcpListen(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Checked before the cast to 16 bits, which would turn 65537 into 1. Port 0 is accepted and lets
  // Windows pick a free port.
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return MakeError("bind: invalid address " + host + ":" + std::to_string(port),
                     ERROR_INVALID_PARAMETER);
  }
  addr.sin_port = ::htons(static_cast<u_short>(port));
  WSADATA wsa{};
  // WSAStartup returns its error code directly. Once it succeeds, each path below must reach
  // WSACleanup, hence the single exit.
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
      // The error is read before closesocket, which could replace it.
      result = SystemError("bind", static_cast<unsigned long>(::WSAGetLastError()));
    } else if (::listen(fd, 1) != 0) {
      result = SystemError("listen", static_cast<unsigned long>(::WSAGetLastError()));
    }
    ::closesocket(fd);
  }
  ::WSACleanup();
  return result;
}

Result<std::vector<InterfaceCounters>> Win32NetworkInfo::Counters() {
  // Allocated by GetIfTable2 and released with FreeMibTable, so names and numbers are copied out
  // before that.
  MIB_IF_TABLE2* table = nullptr;
  if (const DWORD rc = ::GetIfTable2(&table); rc != NO_ERROR) return SystemError("GetIfTable2", rc);
  std::vector<InterfaceCounters> counters;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& row = table->Table[i];
    // Filter and sub-layer rows share their adapter's alias; the adapter's own row comes first.
    const std::string name = Utf8(row.Alias);
    bool seen = false;
    // Keeps the first row of each name and drops later ones, so one adapter's traffic is not
    // reported several times.
    for (const auto& counter : counters) seen = seen || counter.name == name;
    if (!seen) counters.push_back({name, row.InOctets, row.OutOctets});
  }
  ::FreeMibTable(table);
  return counters;
}

// Looks up one interface, first by the LUID remembered from an earlier call and otherwise by
// scanning the whole table. An unknown name gives an empty optional, not an error.
Result<std::optional<InterfaceCounters>> Win32NetworkInfo::CountersOf(const std::string& name) {
  // More names than the service asks for: a careless caller cannot make the map grow.
  constexpr size_t kMaxKept = 32;
  std::optional<uint64_t> kept;
  {
    // The lock covers only the map, not the system calls. Two threads may therefore scan for the
    // same name at once, and the later one stores its result last.
    std::lock_guard lock(mutex_);
    if (auto found = luids_.find(name); found != luids_.end()) kept = found->second;
  }
  if (kept) {
    MIB_IF_ROW2 row{};
    row.InterfaceLuid.Value = *kept;
    // The alias is compared again because an interface can be renamed while its LUID stays the
    // same. A mismatch or a vanished interface falls through to the scan.
    if (::GetIfEntry2(&row) == NO_ERROR && Utf8(row.Alias) == name) {
      return std::optional<InterfaceCounters>({name, row.InOctets, row.OutOctets});
    }
  }
  MIB_IF_TABLE2* table = nullptr;
  if (const DWORD rc = ::GetIfTable2(&table); rc != NO_ERROR) return SystemError("GetIfTable2", rc);
  std::optional<InterfaceCounters> counters;
  uint64_t luid = 0;
  // Stops at the first match, the same row that Counters() keeps for a name.
  for (ULONG i = 0; i < table->NumEntries && !counters; ++i) {
    const MIB_IF_ROW2& row = table->Table[i];
    if (Utf8(row.Alias) == name) {
      counters = InterfaceCounters{name, row.InOctets, row.OutOctets};
      luid = row.InterfaceLuid.Value;
    }
  }
  ::FreeMibTable(table);
  std::lock_guard lock(mutex_);
  if (counters) {
    // Dropping the whole map costs no more than a new scan for each name asked for later.
    if (luids_.size() >= kMaxKept) luids_.clear();
    luids_[name] = luid;
  } else {
    // Forgets a LUID whose interface is gone or now has another name.
    luids_.erase(name);
  }
  return counters;
}

Result<bool> Win32NetworkInfo::AdapterExists(const std::string& name) {
  // An empty name is answered without asking Windows.
  if (name.empty()) return false;
  NET_LUID luid{};
  const DWORD rc = ::ConvertInterfaceAliasToLuid(Wide(name).c_str(), &luid);
  if (rc == NO_ERROR) return true;
  // The answer for an alias no interface has.
  if (rc == ERROR_INVALID_PARAMETER || rc == ERROR_NOT_FOUND) return false;
  return SystemError("ConvertInterfaceAliasToLuid", rc);
}

Result<std::optional<AdapterConfiguration>> Win32NetworkInfo::AdapterConfigurationByIndex(
    int interface_index) {
  // Reads all adapters anew on each call, so the cost is that of a full listing.
  auto adapters = Adapters();
  if (!adapters.ok()) return adapters.error();
  return ConfigurationFromAdapters(adapters.value(), interface_index);
}

namespace {

struct WinHttpHandleCloser {
  void operator()(void* handle) const { ::WinHttpCloseHandle(handle); }
};
using WinHttpHandle = std::unique_ptr<void, WinHttpHandleCloser>;

// WinHTTP hands its proxy strings to the caller, who must release them with GlobalFree. unique_ptr
// skips null, so absent strings need no test.
struct GlobalFreer {
  void operator()(wchar_t* text) const { ::GlobalFree(text); }
};
using GlobalText = std::unique_ptr<wchar_t, GlobalFreer>;

std::string HostOf(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of(":/?#", start);
  if (end == std::string::npos) end = url.size();
  return url.substr(start, end - start);
}

// The proxy a configuration script or auto-detection gives for `url`, as a WinHTTP list.
std::string ProxyFromAutoProxy(void* session, const std::wstring& url,
                               WINHTTP_AUTOPROXY_OPTIONS options) {
  WINHTTP_PROXY_INFO info{};
  options.fAutoLogonIfChallenged = TRUE;
  // A failed lookup gives an empty list, which the caller treats as no proxy from this source.
  if (::WinHttpGetProxyForUrl(session, url.c_str(), &options, &info) == FALSE) return {};
  // Both strings get an owner before the test below, so they are freed on either return.
  GlobalText proxy(info.lpszProxy);
  GlobalText bypass(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !proxy) return {};
  return Utf8(proxy.get());
}

}  // namespace

// Asks the sources in a fixed order: auto-detection, configuration script, the user's named proxy,
// then the WinHTTP default. The first that yields a proxy for the scheme wins, and a source that
// fails or yields nothing lets the next one speak.
Result<std::optional<SystemProxy>> Win32NetworkInfo::ProxyFor(const std::string& url,
                                                              const std::string& scheme) {
  const std::wstring wide_url = Wide(url);
  // Labels the proxy with its source. An empty pick becomes nullopt, which makes the callers below
  // move on.
  auto found = [&](const char* source, const std::string& list) -> std::optional<SystemProxy> {
    std::string proxy = PickProxy(list, scheme);
    if (proxy.empty()) return std::nullopt;
    return SystemProxy{source, std::move(proxy)};
  };
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  const bool have_user = ::WinHttpGetIEProxyConfigForCurrentUser(&user) != FALSE;
  // `user` starts zeroed, so after a failed call these three hold null.
  GlobalText auto_url(user.lpszAutoConfigUrl);
  GlobalText named(user.lpszProxy);
  GlobalText named_bypass(user.lpszProxyBypass);
  if (have_user && (user.fAutoDetect != FALSE || auto_url)) {
    // The session itself uses no proxy, as it serves to find one. If it cannot be opened, only the
    // two automatic sources are skipped.
    WinHttpHandle session(::WinHttpOpen(L"brimcore", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (session) {
      ::WinHttpSetTimeouts(session.get(), 5000, 5000, 20000, 20000);
      if (user.fAutoDetect != FALSE) {
        WINHTTP_AUTOPROXY_OPTIONS options{};
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        if (auto proxy =
                found("WinHTTP:AutoDetect", ProxyFromAutoProxy(session.get(), wide_url, options))) {
          return proxy;
        }
      }
      if (auto_url) {
        WINHTTP_AUTOPROXY_OPTIONS options{};
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = auto_url.get();
        if (auto proxy = found("WinHTTP:AutoConfigUrl",
                               ProxyFromAutoProxy(session.get(), wide_url, options))) {
          return proxy;
        }
      }
    }
  }
  if (have_user && named) {
    const std::string bypass = named_bypass ? Utf8(named_bypass.get()) : std::string();
    // A host on the bypass list skips only this source; the WinHTTP default below is still asked,
    // with its own bypass list.
    if (!BypassMatches(bypass, HostOf(url))) {
      if (auto proxy = found("WinHTTP:NamedProxy", Utf8(named.get()))) return proxy;
    }
  }
  WINHTTP_PROXY_INFO defaults{};
  if (::WinHttpGetDefaultProxyConfiguration(&defaults) != FALSE) {
    GlobalText proxy(defaults.lpszProxy);
    GlobalText bypass(defaults.lpszProxyBypass);
    if (defaults.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && proxy &&
        !BypassMatches(bypass ? Utf8(bypass.get()) : std::string(), HostOf(url))) {
      if (auto found_default = found("WinHTTP:WinHttpDefault", Utf8(proxy.get())))
        return found_default;
    }
  }
  // Empty means that no source named a proxy, which is not an error.
  return std::optional<SystemProxy>();
}

Result<std::chrono::microseconds> Win32NetworkInfo::Echo(const std::string& ipv4,
                                                         uint16_t /*sequence*/, size_t payload_size,
                                                         std::chrono::milliseconds timeout) {
  IN_ADDR target{};
  if (::inet_pton(AF_INET, ipv4.c_str(), &target) != 1)
    return MakeError("echo: not an IPv4 address: " + ipv4, ERROR_INVALID_PARAMETER);
  HANDLE icmp = ::IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) return SystemError("IcmpCreateFile", ::GetLastError());
  std::string payload(payload_size, 'a');
  // Must hold the reply header and the echoed payload, or the call fails.
  std::vector<char> reply(sizeof(ICMP_ECHO_REPLY) + payload_size + 8 + 64);
  IP_OPTION_INFORMATION options{};
  options.Ttl = 64;
  const DWORD replies = ::IcmpSendEcho(
      icmp, target.S_un.S_addr, payload.data(), static_cast<WORD>(payload.size()), &options,
      reply.data(), static_cast<DWORD>(reply.size()), static_cast<DWORD>(timeout.count()));
  // Read before the handle is closed, which could replace it.
  const DWORD error = ::GetLastError();
  ::IcmpCloseHandle(icmp);
  // A lost reply reads as a time-out, as the other backends word it.
  if (replies == 0 && error == IP_REQ_TIMED_OUT) {
    return MakeError("echo: request timed out", IP_REQ_TIMED_OUT);
  }
  if (replies == 0) return SystemError("IcmpSendEcho", error);
  const auto* first = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
  // A reply can be counted and still carry a failure, such as an unreachable host, so its status
  // is checked as well.
  if (first->Status == IP_REQ_TIMED_OUT) {
    return MakeError("echo: request timed out", IP_REQ_TIMED_OUT);
  }
  if (first->Status != IP_SUCCESS) return SystemError("echo reply", first->Status);
  // Windows measures whole milliseconds: 3 becomes 3000 microseconds, and a reply in under one
  // millisecond can read as 0.
  return std::chrono::microseconds(std::chrono::milliseconds(first->RoundTripTime));
}

// Finds the local IPv4 address Windows would use to reach the target, by connecting a UDP socket
// and asking for its own end. Connecting UDP sends no packet, so the target need not answer.
Result<std::string> Win32NetworkInfo::LocalAddressTowards(const std::string& ip, int port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  // Unlike ProbeTcpListen, port 0 is refused, since it is no valid destination.
  if (port < 1 || port > 65535 || ::inet_pton(AF_INET, ip.c_str(), &target.sin_addr) != 1) {
    return MakeError("connect: invalid address " + ip + ":" + std::to_string(port),
                     ERROR_INVALID_PARAMETER);
  }
  target.sin_port = ::htons(static_cast<u_short>(port));
  WSADATA wsa{};
  if (const int rc = ::WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0) {
    return SystemError("WSAStartup", static_cast<unsigned long>(rc));
  }
  // Only a starting value: each branch below replaces it with an address or a more exact error.
  Result<std::string> result = MakeError("getsockname: no address");
  const SOCKET fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd == INVALID_SOCKET) {
    result = SystemError("socket", static_cast<unsigned long>(::WSAGetLastError()));
  } else {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      result = SystemError("connect", static_cast<unsigned long>(::WSAGetLastError()));
    } else {
      sockaddr_in local{};
      int size = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        result = SystemError("getsockname", static_cast<unsigned long>(::WSAGetLastError()));
      } else {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        result = std::string(text);
      }
    }
    ::closesocket(fd);
  }
  ::WSACleanup();
  return result;
}

}  // namespace brim::platform::win32
