// Real UDP peers for the resolver's tests and benchmark, built by hand from the wire format so
// they do not share the code under test: queries, a reply reader, upstream responders on
// 127.0.0.x and a client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/strings.h"

namespace brim::dnstest {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xff));
}

inline uint16_t Get16(const Bytes& in, size_t at) {
  return static_cast<uint16_t>((in.at(at) << 8) | in.at(at + 1));
}

// Wire form of `name` ("a.b" or "a.b."; "" or "." is the root).
inline Bytes WireName(const std::string& name) {
  Bytes out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

struct QuestionSpec {
  std::string name;
  uint16_t type = 1;
  uint16_t klass = 1;
};

// A query with the given questions; `flags` is the second 16-bit header word (0x0100: RD).
inline Bytes MakeQuery(uint16_t id, const std::vector<QuestionSpec>& questions,
                       uint16_t flags = 0x0100) {
  Bytes out;
  Put16(out, id);
  Put16(out, flags);
  Put16(out, static_cast<uint16_t>(questions.size()));
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  for (const auto& q : questions) {
    Bytes name = WireName(q.name);
    out.insert(out.end(), name.begin(), name.end());
    Put16(out, q.type);
    Put16(out, q.klass);
  }
  return out;
}

inline Bytes MakeQuery(uint16_t id, const std::string& name, uint16_t type = 1,
                       uint16_t flags = 0x0100) {
  return MakeQuery(id, std::vector<QuestionSpec>{{name, type, 1}}, flags);
}

// Skips a (possibly compressed) name at `at`; returns the offset after it.
inline size_t SkipName(const Bytes& in, size_t at) {
  while (at < in.size()) {
    uint8_t len = in[at];
    if ((len & 0xc0) == 0xc0) return at + 2;
    if (len == 0) return at + 1;
    at += 1 + len;
  }
  return in.size();
}

struct Answer {
  uint16_t type = 0;
  uint16_t klass = 0;
  uint32_t ttl = 0;
  std::string address;  // dotted, for A records
};

struct ReadReply {
  uint16_t id = 0;
  uint16_t flags = 0;
  int rcode = 0;
  uint16_t qdcount = 0;
  std::string qname;  // first question, lower-case dotted without trailing dot
  uint16_t qtype = 0;
  std::vector<Answer> answers;
};

inline std::optional<ReadReply> ReadMessage(const Bytes& in) {
  if (in.size() < 12) return std::nullopt;
  ReadReply r;
  r.id = Get16(in, 0);
  r.flags = Get16(in, 2);
  r.rcode = r.flags & 0x0f;
  r.qdcount = Get16(in, 4);
  uint16_t ancount = Get16(in, 6);
  size_t at = 12;
  for (uint16_t i = 0; i < r.qdcount; ++i) {
    if (i == 0) {
      size_t p = at;
      while (p < in.size() && in[p] != 0) {
        if (!r.qname.empty()) r.qname += '.';
        for (size_t k = 1; k <= in[p] && p + k < in.size(); ++k) {
          r.qname += platform::AsciiLower(static_cast<char>(in[p + k]));
        }
        p += 1 + in[p];
      }
    }
    at = SkipName(in, at);
    if (at + 4 > in.size()) return std::nullopt;
    if (i == 0) r.qtype = Get16(in, at);
    at += 4;
  }
  for (uint16_t i = 0; i < ancount; ++i) {
    at = SkipName(in, at);
    if (at + 10 > in.size()) return std::nullopt;
    Answer a;
    a.type = Get16(in, at);
    a.klass = Get16(in, at + 2);
    a.ttl = (static_cast<uint32_t>(Get16(in, at + 4)) << 16) | Get16(in, at + 6);
    uint16_t rdlen = Get16(in, at + 8);
    at += 10;
    if (at + rdlen > in.size()) return std::nullopt;
    if (a.type == 1 && rdlen == 4) {
      a.address = std::to_string(in[at]) + "." + std::to_string(in[at + 1]) + "." +
                  std::to_string(in[at + 2]) + "." + std::to_string(in[at + 3]);
    }
    at += rdlen;
    r.answers.push_back(a);
  }
  return r;
}

inline sockaddr_in Endpoint(const std::string& ip, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  return addr;
}

// A UDP socket bound to ip:port (0: any free port); -1 on failure.
inline int BoundSocket(const std::string& ip, uint16_t port, uint16_t* bound = nullptr) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = Endpoint(ip, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  if (bound != nullptr) {
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *bound = ntohs(addr.sin_port);
  }
  return fd;
}

// Waits up to `limit` for a datagram on `fd`.
inline std::optional<Bytes> ReceiveFor(int fd, std::chrono::milliseconds limit,
                                       sockaddr_in* from = nullptr) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  Bytes buf(65536);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  if (from != nullptr) *from = peer;
  return buf;
}

// Sends `query` to 127.0.0.1:port from a fresh socket and waits up to `limit` for the reply.
inline std::optional<Bytes> Ask(uint16_t port, const Bytes& query,
                                std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  int fd = BoundSocket("127.0.0.1", 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to = Endpoint("127.0.0.1", port);
  sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  auto reply = ReceiveFor(fd, limit);
  close(fd);
  return reply;
}

// A reply to `query` holding one A record `address` (TTL 60), id shifted by `id_offset`, the
// question name replaced by `name` when given, its type by `type` when non-zero.
inline Bytes MakeAnswer(const Bytes& query, const std::string& address, uint16_t id_offset = 0,
                        const std::optional<std::string>& name = std::nullopt, uint16_t type = 0) {
  Bytes out;
  Put16(out, static_cast<uint16_t>(Get16(query, 0) + id_offset));
  Put16(out, 0x8180);
  Put16(out, 1);
  Put16(out, 1);
  Put16(out, 0);
  Put16(out, 0);
  size_t end = SkipName(query, 12);
  Bytes qname = name ? WireName(*name)
                     : Bytes(query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(end));
  out.insert(out.end(), qname.begin(), qname.end());
  Put16(out, type != 0 ? type : Get16(query, end));
  Put16(out, Get16(query, end + 2));
  Put16(out, 0xc00c);
  Put16(out, 1);
  Put16(out, 1);
  Put16(out, 0);
  Put16(out, 60);
  Put16(out, 4);
  in_addr a{};
  inet_pton(AF_INET, address.c_str(), &a);
  const auto* b = reinterpret_cast<const uint8_t*>(&a);
  out.insert(out.end(), b, b + 4);
  return out;
}

// An upstream DNS server on ip:port answering every A query with `address`, unless silent.
// `before_reply` may send other datagrams first (spoofs) given the query and its source.
class Responder {
 public:
  using BeforeReply = std::function<void(int fd, const Bytes& query, const sockaddr_in& peer)>;

  Responder(std::string ip, uint16_t port, std::string address, bool silent = false)
      : ip_(std::move(ip)), address_(std::move(address)), silent_(silent) {
    fd_ = BoundSocket(ip_, port, &port_);
    if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~Responder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  int queries() const { return queries_; }
  void set_before_reply(BeforeReply hook) {
    std::lock_guard lock(mutex_);
    before_reply_ = std::move(hook);
  }
  // Replies are held until this many queries are in hand (or half a second passed).
  void hold_until(int count) { hold_ = count; }
  std::vector<uint16_t> source_ports() const {
    std::lock_guard lock(mutex_);
    return source_ports_;
  }

 private:
  void Serve() {
    std::vector<std::pair<Bytes, sockaddr_in>> held;
    auto held_since = std::chrono::steady_clock::now();
    while (!stop_) {
      sockaddr_in peer{};
      auto query = ReceiveFor(fd_, std::chrono::milliseconds(10), &peer);
      if (query && query->size() >= 12) {
        ++queries_;
        {
          std::lock_guard lock(mutex_);
          source_ports_.push_back(ntohs(peer.sin_port));
        }
        if (silent_) continue;
        if (held.empty()) held_since = std::chrono::steady_clock::now();
        held.emplace_back(std::move(*query), peer);
      }
      bool release = static_cast<int>(held.size()) >= hold_ ||
                     std::chrono::steady_clock::now() - held_since > std::chrono::milliseconds(500);
      if (!release) continue;
      for (auto& [q, p] : held) Answer(q, p);
      held.clear();
    }
  }

  void Answer(const Bytes& query, const sockaddr_in& peer) {
    BeforeReply hook;
    {
      std::lock_guard lock(mutex_);
      hook = before_reply_;
    }
    if (hook) hook(fd_, query, peer);
    Bytes reply = MakeAnswer(query, address_);
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
           sizeof peer);
  }

  std::string ip_;
  std::string address_;
  bool silent_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> hold_{1};
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  mutable std::mutex mutex_;
  BeforeReply before_reply_;
  std::vector<uint16_t> source_ports_;
  std::thread thread_;
};

}  // namespace brim::dnstest
