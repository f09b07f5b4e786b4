// Network adapters of the Linux host.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/posix/posix_backends.h"

namespace brim::platform::posix {

namespace {

std::optional<std::string> ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// Reads to the end of the stream instead of asking for the size, which files under /proc report as
// zero. An empty file gives an empty string, an unreadable one nullopt.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

// "aa:bb:cc:dd:ee:ff" as raw bytes; an all-zero address (loopback) counts as none.
std::string ParseHardwareAddress(const std::string& text) {
  // One malformed part rejects the whole address, so the result is never a partial one.
  std::string bytes;
  bool any_set = false;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ':')) {
    // Two hex digits at most, so the value fits the single byte it is stored in.
    if (part.empty() || part.size() > 2) return {};
    char* end = nullptr;
    const unsigned long byte = std::strtoul(part.c_str(), &end, 16);
    if (*end != '\0') return {};
    any_set = any_set || byte != 0;
    bytes.push_back(static_cast<char>(byte));
  }
  return any_set ? bytes : std::string();
}

// A missing or unreadable file counts as 0, so a caller cannot tell it from a counter that stands
// at zero. Parsing stops at the first character that is not a digit.
uint64_t ReadCounter(const std::string& path) {
  const auto line = ReadFirstLine(path);
  if (!line) return 0;
  return std::strtoull(line->c_str(), nullptr, 10);
}

// The address must not be null. A family other than IPv4 and IPv6 gives an empty string; the
// buffer is sized for the longer IPv6 form.
std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

// Describes a device as Windows describes adapters, so the system's logic types it the same way.
std::string WindowsStyleDescription(const std::string& sys, const NetAdapter& adapter) {
  // The caller must have set index, loopback and name already, since the text is built from them.
  if (adapter.loopback) return "Software Loopback Interface " + std::to_string(adapter.index);
  std::error_code ec;
  // The link's target ends in the driver's name, so only its last component is kept. A device
  // without this link is labelled "virtual".
  const auto driver_link = std::filesystem::read_symlink(sys + "/device/driver", ec);
  const bool has_driver = !ec;
  const std::string driver = has_driver ? driver_link.filename().string() : std::string("virtual");
  // Asked before the type, because wireless devices commonly report the Ethernet type as well and
  // would be described as wired.
  if (std::filesystem::exists(sys + "/wireless", ec) ||
      std::filesystem::exists(sys + "/phy80211", ec))
    return "Wi-Fi Adapter (" + driver + ")";
  constexpr unsigned long kArphrdEther = 1;
  const auto type = ReadFirstLine(sys + "/type");
  if (type && std::strtoul(type->c_str(), nullptr, 10) == kArphrdEther)
    return "Ethernet Adapter (" + driver + ")";
  return has_driver ? driver : adapter.name;
}

}  // namespace

// Device name -> adapter name, from the files tapctl writes (see NetworkFiles).
std::vector<std::pair<std::string, std::string>> ReadAdapterMap(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> map;
  std::error_code ec;
  // The error_code overloads do not throw: a missing folder just ends the loop before it starts
  // and gives an empty map.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string device = it->path().filename().string();
    // Files whose names begin with a dot, and anything that is not a regular file, do not count as
    // devices.
    if (device.empty() || device.front() == '.' || !it->is_regular_file(ec)) continue;
    const auto adapter = ReadFirstLine(it->path().string());
    if (adapter && !adapter->empty()) map.emplace_back(device, *adapter);
  }
  return map;
}

// Keeps the servers in file order, each once. Other keywords, incomplete lines and addresses that
// do not parse are skipped without an error.
std::vector<std::string> ParseResolvConf(const std::string& text) {
  std::vector<std::string> servers;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword;
    std::string address;
    if (!(words >> keyword) || keyword != "nameserver" || !(words >> address)) continue;
    // A scope suffix ("fe80::1%eth0") is not part of the address.
    address = address.substr(0, address.find('%'));
    in6_addr probe6{};
    in_addr probe4{};
    // The address must parse as IPv4 or as IPv6; the parsed bytes are thrown away and the text is
    // what gets stored.
    if (inet_pton(AF_INET, address.c_str(), &probe4) != 1 &&
        inet_pton(AF_INET6, address.c_str(), &probe6) != 1) {
      continue;
    }
    if (std::find(servers.begin(), servers.end(), address) == servers.end())
      servers.push_back(address);
  }
  return servers;
}

// Returns only default routes that go through a gateway, so an interface may appear several times
// or not at all.
std::vector<std::pair<std::string, std::string>> ParseRouteTable(const std::string& text) {
  constexpr unsigned kRouteUp = 0x1;
  constexpr unsigned kRouteGateway = 0x2;
  std::vector<std::pair<std::string, std::string>> gateways;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags_text;
    if (!(fields >> iface >> destination >> gateway >> flags_text)) continue;
    char* end = nullptr;
    const unsigned long flags = std::strtoul(flags_text.c_str(), &end, 16);
    // The flags are hex text. "0003" has both bits and passes; "0001" is a route that is up but
    // leads straight onto the link, with no gateway to report.
    if (*end != '\0' || (flags & kRouteUp) == 0 || (flags & kRouteGateway) == 0) continue;
    // Eight zeros are the destination of a default route.
    if (destination != "00000000") continue;
    // The kernel writes the address in host byte order as hex.
    const unsigned long raw = std::strtoul(gateway.c_str(), &end, 16);
    if (*end != '\0' || gateway.size() != 8) continue;
    in_addr address{};
    // No byte swap is needed. On a little-endian host "0101A8C0" is stored as the bytes C0 A8 01
    // 01, which is already the network order inet_ntop expects.
    address.s_addr = static_cast<in_addr_t>(raw);
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    const std::pair<std::string, std::string> entry{iface, dotted};
    // The same default route can be in the table more than once, for example with different
    // metrics; it is reported once.
    if (std::find(gateways.begin(), gateways.end(), entry) == gateways.end())
      gateways.push_back(entry);
  }
  return gateways;
}

PosixNetworkInfo::PosixNetworkInfo(NetworkFiles files) : files_(std::move(files)) {}

std::string PosixNetworkInfo::AdapterMapDir() const {
  return files_.adapter_map.empty() ? DefaultHostRoot() + "/adapters" : files_.adapter_map;
}

Result<std::optional<InterfaceCounters>> PosixNetworkInfo::CountersOf(const std::string& name) {
  std::call_once(reader_made_, [this] {
    reader_ = std::make_unique<InterfaceCounterReader>(files_.sys_class_net, AdapterMapDir());
  });
  return reader_->Read(name);
}

Result<std::vector<NetAdapter>> PosixNetworkInfo::Adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    const int err = errno;
    return MakeError("getifaddrs: " + std::generic_category().message(err), err);
  }
  std::vector<NetAdapter> adapters;
  auto adapter_for = [&adapters](const std::string& name) -> NetAdapter& {
    for (auto& adapter : adapters) {
      if (adapter.name == name) return adapter;
    }
    adapters.emplace_back();
    adapters.back().name = name;
    return adapters.back();
  };
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    NetAdapter& adapter = adapter_for(entry->ifa_name);
    adapter.up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
    adapter.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    adapter.point_to_point = (entry->ifa_flags & IFF_POINTOPOINT) != 0;
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      adapter.ipv4.push_back(AddressText(entry->ifa_addr));
      adapter.ipv4_masks.push_back(entry->ifa_netmask != nullptr ? AddressText(entry->ifa_netmask)
                                                                 : "");
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      adapter.ipv6.push_back(AddressText(entry->ifa_addr));
    }
  }
  ::freeifaddrs(list);
  // An interface without any address (a TUN device before its tunnel is up) is listed too.
  if (struct if_nameindex* names = ::if_nameindex()) {
    for (struct if_nameindex* entry = names; entry->if_index != 0 && entry->if_name != nullptr;
         ++entry) {
      const std::string name = entry->if_name;
      if (std::any_of(adapters.begin(), adapters.end(),
                      [&name](const NetAdapter& a) { return a.name == name; })) {
        continue;
      }
      NetAdapter& adapter = adapter_for(name);
      const unsigned long flags = std::strtoul(
          ReadFirstLine(files_.sys_class_net + "/" + name + "/flags").value_or("0").c_str(),
          nullptr, 16);
      adapter.up = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
      adapter.loopback = (flags & IFF_LOOPBACK) != 0;
      adapter.point_to_point = (flags & IFF_POINTOPOINT) != 0;
    }
    ::if_freenameindex(names);
  }

  const std::vector<std::string> dns = ParseResolvConf(ReadFile(files_.resolv_conf).value_or(""));
  const auto gateways = ParseRouteTable(ReadFile(files_.proc_net_route).value_or(""));
  for (auto& adapter : adapters) {
    const std::string sys = files_.sys_class_net + "/" + adapter.name;
    adapter.index = static_cast<int>(::if_nametoindex(adapter.name.c_str()));
    if (adapter.index == 0) {
      adapter.index = static_cast<int>(ReadCounter(sys + "/ifindex"));
    }
    adapter.hardware_address = ParseHardwareAddress(ReadFirstLine(sys + "/address").value_or(""));
    adapter.bytes_received = ReadCounter(sys + "/statistics/rx_bytes");
    adapter.bytes_sent = ReadCounter(sys + "/statistics/tx_bytes");
    adapter.description = WindowsStyleDescription(sys, adapter);
    if (adapter.up && !adapter.loopback && !adapter.ipv4.empty()) adapter.dns_servers = dns;
    for (const auto& [iface, gateway] : gateways) {
      if (iface == adapter.name) adapter.gateways.push_back(gateway);
    }
  }
  for (const auto& [device, adapter_name] : ReadAdapterMap(AdapterMapDir())) {
    for (auto& adapter : adapters) {
      if (adapter.name == device) {
        adapter.description = "Wintun Userspace Tunnel";
        adapter.name = adapter_name;
      }
    }
  }
  return adapters;
}

// Binds and listens for a moment, then lets go of the port. Success says that the port could be
// had just now; it reserves nothing.
Status PosixNetworkInfo::ProbeTcpListen(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The host must be a dotted IPv4 address, as names are not resolved. Port 0 is accepted, and the
  // kernel then picks a free port.
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return MakeError("bind: invalid address " + host + ":" + std::to_string(port), EINVAL);
  }
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return MakeError(std::string("socket: ") + std::generic_category().message(errno), errno);
  // As a server would bind: a port left in TIME_WAIT is not the reason.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  Status result;
  // Both steps are needed: with SO_REUSEADDR two sockets can share a port while neither listens,
  // and the clash then shows only in listen.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    result = MakeError(std::string("bind: ") + std::generic_category().message(errno), errno);
  } else if (::listen(fd, 1) != 0) {
    result = MakeError(std::string("listen: ") + std::generic_category().message(errno), errno);
  }
  ::close(fd);
  return result;
}

std::optional<std::vector<InterfaceCounters>> ParseNetDev(const std::string& text) {
  std::vector<InterfaceCounters> counters;
  std::istringstream in(text);
  std::string line;
  // Two header lines, the second naming the columns.
  if (!std::getline(in, line) || !std::getline(in, line) || line.find("bytes") == line.npos) {
    return std::nullopt;
  }
  while (std::getline(in, line)) {
    // "  eth0: rx_bytes packets errs drop fifo frame compressed multicast tx_bytes ..."; a long
    // name touches its first number, and names cannot hold a colon.
    const auto colon = line.find(':');
    if (colon == line.npos) return std::nullopt;
    const auto start = line.find_first_not_of(' ');
    std::istringstream fields(line.substr(colon + 1));
    std::array<uint64_t, 9> numbers{};
    for (auto& number : numbers) {
      if (!(fields >> number)) return std::nullopt;
    }
    counters.push_back({line.substr(start, colon - start), numbers[0], numbers[8]});
  }
  return counters;
}

Result<std::vector<InterfaceCounters>> PosixNetworkInfo::Counters() {
  std::optional<std::vector<InterfaceCounters>> read;
  if (auto text = ReadFile(files_.proc_net_dev)) read = ParseNetDev(*text);
  std::vector<InterfaceCounters> counters;
  if (read) {
    counters = std::move(*read);
  } else {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(files_.sys_class_net, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string device = it->path().filename().string();
      const std::string statistics = it->path().string() + "/statistics";
      counters.push_back(
          {device, ReadCounter(statistics + "/rx_bytes"), ReadCounter(statistics + "/tx_bytes")});
    }
    if (ec) return MakeError("list interfaces: " + ec.message(), ec.value());
  }
  for (const auto& [device, adapter_name] : ReadAdapterMap(AdapterMapDir())) {
    for (auto& counter : counters) {
      if (counter.name == device) counter.name = adapter_name;
    }
  }
  return counters;
}

Result<bool> PosixNetworkInfo::AdapterExists(const std::string& name) {
  if (name.empty()) return false;
  const std::string map_dir =
      files_.adapter_map.empty() ? DefaultHostRoot() + "/adapters" : files_.adapter_map;
  // As Adapters() names them: a mapped device under its adapter's name only, and only while the
  // device exists; any other device under its own name.
  bool mapped_away = false;
  for (const auto& [device, adapter_name] : ReadAdapterMap(map_dir)) {
    const bool present = ::if_nametoindex(device.c_str()) != 0;
    if (adapter_name == name && present) return true;
    mapped_away = mapped_away || (device == name && present);
  }
  return !mapped_away && ::if_nametoindex(name.c_str()) != 0;
}

// An error means that the adapters could not be listed. An unknown index, or an adapter without an
// address, is a success holding an empty optional.
Result<std::optional<AdapterConfiguration>> PosixNetworkInfo::AdapterConfigurationByIndex(
    int interface_index) {
  auto adapters = Adapters();
  if (!adapters.ok()) return adapters.error();
  return ConfigurationFromAdapters(adapters.value(), interface_index);
}

Result<std::optional<SystemProxy>> PosixNetworkInfo::ProxyFor(const std::string& /*url*/,
                                                              const std::string& /*scheme*/) {
  // A success holding no proxy, which is different from an error.
  return std::optional<SystemProxy>();
}

namespace {

// The Internet checksum: 16-bit big-endian words are added, carries are folded back in, and the
// sum is inverted. For 08 00 00 00 00 01 00 02 the sum is 0x0803 and the result 0xF7FC.
uint16_t Checksum(const unsigned char* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (size % 2 == 1) sum += static_cast<uint32_t>(data[size - 1] << 8);
  while ((sum >> 16) != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Must be called straight after the failing call, before anything else can change errno.
Error SocketError(const std::string& what) {
  const int err = errno;
  return MakeError(what + ": " + std::generic_category().message(err), err);
}

}  // namespace

// Sends one echo request and waits for the matching reply. The result is the round-trip time, and
// ETIMEDOUT is returned if no match arrives in time.
Result<std::chrono::microseconds> PosixNetworkInfo::Echo(const std::string& ipv4, uint16_t sequence,
                                                         size_t payload_size,
                                                         std::chrono::milliseconds timeout) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ipv4.c_str(), &target.sin_addr) != 1)
    return MakeError("echo: not an IPv4 address: " + ipv4, EINVAL);
  // The kernel's ping socket needs no privilege where ping_group_range allows it; a raw socket
  // needs CAP_NET_RAW.
  bool raw = false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    // Remembered because the two socket kinds deliver replies differently: a raw one puts the IP
    // header in front and passes on other processes' replies too.
    raw = true;
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return SocketError("icmp socket");
  }
  const int ttl = 64;
  ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  // Only the low 16 bits of the process id fit the field: process 70000 uses 4464.
  const uint16_t identifier = static_cast<uint16_t>(::getpid() & 0xffff);
  // Eight bytes of ICMP header, then the payload. The vector starts zeroed, which leaves the code
  // at 0 and the checksum field at 0.
  std::vector<unsigned char> packet(8 + payload_size);
  packet[0] = 8;  // echo request
  packet[4] = static_cast<unsigned char>(identifier >> 8);
  packet[5] = static_cast<unsigned char>(identifier & 0xff);
  packet[6] = static_cast<unsigned char>(sequence >> 8);
  packet[7] = static_cast<unsigned char>(sequence & 0xff);
  for (size_t i = 0; i < payload_size; ++i)
    packet[8 + i] = static_cast<unsigned char>('a' + i % 26);
  // Computed once every other byte is in place and while bytes 2 and 3 are still zero, as the
  // checksum covers its own field.
  const uint16_t sum = Checksum(packet.data(), packet.size());
  packet[2] = static_cast<unsigned char>(sum >> 8);
  packet[3] = static_cast<unsigned char>(sum & 0xff);

  // Taken before sending, so the measured time includes the send itself.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;
  if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&target),
               sizeof target) < 0) {
    // Built before close, which could overwrite errno.
    Error error = SocketError("icmp send");
    ::close(fd);
    return error;
  }
  // Large enough for the biggest IPv4 packet, 65535 bytes, so no reply is cut off.
  std::vector<unsigned char> reply(65536);
  // Replies to other pings (raw sockets see them all) are skipped until the deadline.
  for (int reads = 0; reads < 1000; ++reads) {
    // Worked out anew on each round, so skipped packets do not extend the timeout. The cast rounds
    // down: less than a millisecond left counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // Zero is a timeout and a negative value a failure other than an interruption; both end in the
    // timeout error below.
    if (ready <= 0) break;
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t got = ::recvfrom(fd, reply.data(), reply.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_size);
    if (got < 0) continue;
    size_t offset = 0;
    if (raw) {
      if (got < 20) continue;
      // The low four bits of the first byte give the IP header's length in 32-bit words: 0x45
      // means 5 words, so the ICMP part starts at byte 20.
      offset = static_cast<size_t>(reply[0] & 0x0f) * 4;
    }
    // Ensures that the eight header bytes read below really arrived, since reply keeps old data
    // behind the received part.
    if (static_cast<size_t>(got) < offset + 8) continue;
    const unsigned char* icmp = reply.data() + offset;
    const uint16_t reply_sequence = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
    const uint16_t reply_identifier = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
    // A ping socket's identifier is the kernel's choice; it only hands us our own replies.
    if (icmp[0] != 0 || reply_sequence != sequence || (raw && reply_identifier != identifier) ||
        from.sin_addr.s_addr != target.sin_addr.s_addr) {
      continue;
    }
    ::close(fd);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }
  ::close(fd);
  return MakeError("echo: request timed out", ETIMEDOUT);
}

// Connecting a UDP socket sends nothing. It only makes the kernel choose a route and a source
// address, which getsockname then reads back, so the target need not answer.
Result<std::string> PosixNetworkInfo::LocalAddressTowards(const std::string& ip, int port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  // Port 0 is refused here, unlike in ProbeTcpListen, because it is no valid destination.
  if (port < 1 || port > 65535 || ::inet_pton(AF_INET, ip.c_str(), &target.sin_addr) != 1)
    return MakeError("connect: invalid address " + ip + ":" + std::to_string(port), EINVAL);
  target.sin_port = htons(static_cast<uint16_t>(port));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SocketError("socket");
  Result<std::string> result = MakeError("getsockname: no address");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    // The error is stored before the socket is closed, so it carries the errno of connect.
    result = SocketError("connect");
  } else {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
      result = SocketError("getsockname");
    } else {
      // Only the address is returned; the local port the kernel picked is left out.
      result = AddressText(reinterpret_cast<const sockaddr*>(&local));
    }
  }
  ::close(fd);
  return result;
}

}  // namespace brim::platform::posix
