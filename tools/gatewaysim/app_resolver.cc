/*
 * Answers DNS address queries over UDP on an IPv4 socket, giving one configured address for the
 * listed names and a name error otherwise. Start binds the socket and launches a thread that runs
 * Serve; Stop raises a flag which that thread checks, joins it and closes the socket.
 */
#include "tools/gatewaysim/app_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "daemon/service/dns/message.h"
#include "platform/strings.h"

namespace brim::gatewaysim {

namespace {}  // namespace

// The queried name loses its case and one trailing dot; entries are only lower-cased, so they are
// written without the dot.
bool MatchesAppName(const std::vector<std::string>& names, std::string name) {
  name = platform::AsciiLower(std::move(name));
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (const auto& entry : names) {
    const std::string pattern = platform::AsciiLower(entry);
    if (pattern.starts_with("*.")) {
      // The longer-than test demands a label before the suffix: "a.corp.example" and
      // "a.b.corp.example" match, "corp.example" does not.
      const std::string suffix = pattern.substr(1);  // ".corp.example"
      if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
    } else if (pattern == name) {
      return true;
    }
  }
  return false;
}

AppResolver::~AppResolver() { Stop(); }

Status AppResolver::Start(const std::string& host, int port, std::vector<std::string> names,
                          std::string address) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  // The host must be a numeric IPv4 address; nothing is looked up.
  if (port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &local.sin_addr) != 1) {
    return MakeError("resolver: bad address " + host + ":" + std::to_string(port));
  }
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return MakeError("resolver socket: " + std::generic_category().message(errno));
  // A wildcard bind may sit beside another server bound to one address of the same port.
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // Taken before close, which may change errno.
    const std::string reason = std::generic_category().message(errno);
    ::close(fd_);
    fd_ = -1;
    return MakeError("resolver bind " + host + ":" + std::to_string(port) + ": " + reason);
  }
  socklen_t size = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
  // With port 0 the system picks a free port, so the real one is read back.
  port_ = ntohs(local.sin_port);
  // Set before the thread starts, since Serve reads them without a lock.
  names_ = std::move(names);
  address_ = std::move(address);
  stopping_ = false;
  thread_ = std::thread([this] { Serve(); });
  return Ok();
}

void AppResolver::Stop() {
  stopping_ = true;
  // Joined before the close, so Serve does not use a closed descriptor; an idle thread notices the
  // flag within about 100 ms.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void AppResolver::Serve() {
  std::vector<uint8_t> buffer(dns::kMessageSize);
  while (!stopping_) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;  // wakes to see a stop
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&peer), &peer_size);
    if (got <= 0) continue;
    const std::span<const uint8_t> query(buffer.data(), static_cast<size_t>(got));
    const auto parsed = dns::ParseQuery(query);
    // Dropping responses keeps two servers from answering each other endlessly.
    if (!parsed || parsed->response || parsed->questions.empty()) continue;
    const auto& question = parsed->questions.front();
    const bool ours = question.type == dns::kTypeA && question.klass == dns::kClassIN &&
                      MatchesAppName(names_, question.name);
    const std::vector<uint8_t> reply = ours ? dns::BuildAddressReply(query, address_, 60)
                                            : dns::BuildEmptyReply(query, dns::kRcodeNameError);
    // Counted before sending, so a client holding its reply is already included.
    if (ours) ++answered_;
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_size);
  }
}

}  // namespace brim::gatewaysim
