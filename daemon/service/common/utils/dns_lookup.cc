#include "daemon/service/common/utils/dns_lookup.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "daemon/lib/timing/timing.h"
#include "daemon/logger/logger.h"
#include "daemon/service/common/utils/utils.h"
#include "platform/host.h"

// ldns redefines `bool` in C++; it must come after every other header.
#include "platform/ldns.h"
#include "platform/strings.h"

namespace brim::utils {
namespace {

// Each receive takes one datagram and nothing is put together from parts, so a whole reply has to
// fit in this size.
constexpr size_t kMessageSize = 4096;

bool ParsesAsIp(const std::string& text) {
  asio::error_code ec;
  asio::ip::make_address(text, ec);
  return !ec;
}

// "host:port" or "[v6]:port" to an endpoint.
std::optional<asio::ip::udp::endpoint> ParseServer(const std::string& server) {
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:53" gives the host "[::1]", then
  // "::1" without brackets, and port 53.
  auto colon = server.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = server.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  // std::stoi throws on text without a leading number and on overflow; both count as an invalid
  // server.
  try {
    port = std::stoi(server.substr(colon + 1));
  } catch (...) {
    return std::nullopt;
  }
  // Checked before the cast to 16 bits, where 65536 would otherwise wrap to 0.
  if (port <= 0 || port > 65535) return std::nullopt;
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return asio::ip::udp::endpoint(address, static_cast<uint16_t>(port));
}

// Wire form of an A query for `fqdn` with id `id`, or empty when the name is not valid.
std::vector<uint8_t> BuildQuery(const std::string& fqdn, uint16_t id) {
  std::vector<uint8_t> out;
  ldns_rdf* name = ldns_dname_new_frm_str(fqdn.c_str());
  if (name == nullptr) return out;
  ldns_pkt* pkt = ldns_pkt_query_new(name, LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD);
  if (pkt == nullptr) return out;
  ldns_pkt_set_id(pkt, id);
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt, &size) == LDNS_STATUS_OK) out.assign(wire, wire + size);
  free(wire);  // NOLINT(cppcoreguidelines-no-malloc): allocated by ldns
  // The packet owns `name` by now, so this frees both.
  ldns_pkt_free(pkt);
  return out;
}

struct RecordFree {
  void operator()(ldns_rr* rr) const { ldns_rr_free(rr); }
};

// A record's address text when it is an A record, else "".
std::string AddressOf(const ldns_rr* rr) {
  if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_A || ldns_rr_rd_count(rr) == 0) return "";
  const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
  if (ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_A || ldns_rdf_size(rdf) != 4) return "";
  const uint8_t* b = ldns_rdf_data(rdf);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

}  // namespace

// Each record is read on its own and freed once its text is taken. Not ldns_wire2pkt: of
// several TSIG records it keeps the last and loses the others.
LookupReply ParseLookupReply(std::span<const uint8_t> bytes) {
  if (bytes.size() < LDNS_HEADER_SIZE) return {};
  const uint8_t* wire = bytes.data();
  const std::array<std::pair<ldns_pkt_section, uint16_t>, 4> sections = {{
      {LDNS_SECTION_QUESTION, LDNS_QDCOUNT(wire)},
      {LDNS_SECTION_ANSWER, LDNS_ANCOUNT(wire)},
      {LDNS_SECTION_AUTHORITY, LDNS_NSCOUNT(wire)},
      {LDNS_SECTION_ADDITIONAL, LDNS_ARCOUNT(wire)},
  }};
  LookupReply reply;
  size_t pos = LDNS_HEADER_SIZE;
  for (const auto& [section, count] : sections) {
    for (uint16_t i = 0; i < count; ++i) {
      ldns_rr* raw = nullptr;
      if (ldns_wire2rr(&raw, wire, bytes.size(), &pos, section) != LDNS_STATUS_OK) return {};
      std::unique_ptr<ldns_rr, RecordFree> rr(raw);
      if (section != LDNS_SECTION_ANSWER) continue;
      char* text = ldns_rr2str(rr.get());
      std::string line = text == nullptr ? std::string() : std::string(text);
      free(text);  // NOLINT(cppcoreguidelines-no-malloc): allocated by ldns
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      reply.answers.push_back(std::move(line));
      reply.answer_a.push_back(AddressOf(rr.get()));
    }
  }
  reply.parsed = true;
  reply.id = LDNS_ID_WIRE(wire);
  reply.rcode = LDNS_RCODE_WIRE(wire);
  return reply;
}

namespace {

// Shared by the query tasks of one lookup.
struct Lookup {
  asio::io_context io;
  std::chrono::milliseconds query_timeout{0};
  std::string name;
  std::string fqdn;
  std::optional<std::string> result;
  bool finished = false;  // a result arrived; the other queries are told to end
  std::vector<std::function<void()>> stoppers;

  // The first address wins and later calls change nothing. The aborted handlers of the other
  // queries read `finished` to tell this ending from a real network error.
  void Finish(std::string address) {
    if (result) return;
    result = std::move(address);
    finished = true;
    for (auto& stop : stoppers) stop();
  }
};

class Query : public std::enable_shared_from_this<Query> {
 public:
  Query(Lookup& lookup, std::string server)
      : lookup_(lookup), server_(std::move(server)), socket_(lookup.io), timer_(lookup.io) {}

  void Start() {
    auto endpoint = ParseServer(server_);
    if (!endpoint) return Failed("invalid dns server address " + server_);
    static thread_local std::mt19937 rng{std::random_device{}()};
    id_ = static_cast<uint16_t>(rng() & 0xffff);
    request_ = BuildQuery(lookup_.fqdn, id_);
    if (request_.empty()) return Failed("cannot build query for " + lookup_.fqdn);
    asio::error_code ec;
    socket_.open(endpoint->protocol(), ec);
    // Connecting a UDP socket sends nothing; it fixes the peer, so datagrams from other addresses
    // are not delivered.
    if (!ec) socket_.connect(*endpoint, ec);
    if (ec) return Failed(ec.message());
    std::weak_ptr<Query> weak = shared_from_this();
    // A weak pointer is enough here: the list lives as long as the Lookup and should not keep
    // ended queries alive.
    lookup_.stoppers.emplace_back([weak] {
      if (auto self = weak.lock()) self->Stop();
    });
    timer_.expires_after(timing::Scaled(lookup_.query_timeout));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
      // An error means that the timer was cancelled because the query had already ended.
      if (error) return;
      // Set before the cancel, so that Ended reports a timeout instead of the plain abort error.
      self->timed_out_ = true;
      asio::error_code ignored;
      self->socket_.cancel(ignored);
    });
    socket_.async_send(asio::buffer(request_),
                       [self = shared_from_this()](const asio::error_code& error, size_t) {
                         if (error) return self->Ended(error);
                         self->Receive();
                       });
  }

 private:
  void Stop() {
    asio::error_code ignored;
    timer_.cancel();
    socket_.cancel(ignored);
  }

  void Receive() {
    socket_.async_receive(asio::buffer(buffer_),
                          [self = shared_from_this()](const asio::error_code& error, size_t n) {
                            if (error) return self->Ended(error);
                            self->Handle(n);
                          });
  }

  void Ended(const asio::error_code& error) {
    timer_.cancel();
    if (lookup_.finished) {
      logger::Info("收到结束消息，退出查询。");
      return;
    }
    Failed(timed_out_ ? std::string("i/o timeout") : error.message());
  }

  void Failed(const std::string& reason) {
    timer_.cancel();
    logger::Error("请求公网dns【" + server_ + "】服务器，解析【" + lookup_.name + "】域名错误：" +
                  reason);
    logger::Info("查询失败，退出查询。");
  }

  void Handle(size_t n) {
    if (lookup_.finished) {
      timer_.cancel();
      logger::Info("收到结束消息，退出查询。");
      return;
    }
    LookupReply reply = ParseLookupReply(std::span<const uint8_t>(buffer_.data(), n));
    if (reply.parsed && reply.id != id_) {
      // Not the answer to our question (late or forged): keep waiting for the real one.
      return Receive();
    }
    timer_.cancel();
    if (!reply.parsed) return Failed("dns: bad message");
    if (reply.rcode != 0) {
      logger::Error("请求公网dns【" + server_ +
                    "】服务器，响应了查询错误的状态码:" + std::to_string(reply.rcode));
      return;
    }
    if (reply.answers.empty()) {
      logger::Error("请求公网dns【" + server_ + "】服务器，未找到 DNS 记录。");
      return;
    }
    logger::Info(lookup_.name + "解析出来的ip地址为:" + JoinBracketed(reply.answers));
    for (size_t i = 0; i < reply.answers.size(); ++i) {
      if (!reply.answer_a[i].empty()) {
        lookup_.Finish(reply.answer_a[i]);
        return;
      }
      logger::Error("【" + reply.answers[i] + "】转换为A记录格式失败");
    }
  }

  // Held by reference: lookupDomainIpAt keeps the Lookup on its stack until io.run() has returned.
  Lookup& lookup_;
  std::string server_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  uint16_t id_ = 0;
  bool timed_out_ = false;
  // The request and the receive buffer are members because the asynchronous calls use them after
  // the starting method has returned.
  std::vector<uint8_t> request_;
  std::array<uint8_t, kMessageSize> buffer_{};
};

// Used when the adapters cannot be listed or name no IPv4 server, but not when no adapter is
// active.
const std::vector<std::string>& DefaultServers() {
  static const std::vector<std::string> servers = {"180.76.76.76:53", "8.8.8.8:53"};
  return servers;
}

}  // namespace

Result<std::vector<platform::NetAdapter>> adapterAddresses() {
  auto* network = platform::Current().network;
  if (network == nullptr) return MakeError("getadaptersaddresses: no network information");
  auto all = network->Adapters();
  if (!all.ok()) return MakeError("getadaptersaddresses: " + all.message(), all.error().code);
  std::vector<platform::NetAdapter> kept;
  for (auto& adapter : all.value()) {
    // A loopback adapter's name need not say so ("lo" on Linux); the flag does everywhere.
    if (!adapter.up || adapter.loopback) continue;
    std::string name = platform::AsciiLower(adapter.name);
    std::string description = platform::AsciiLower(adapter.description);
    if (name.find("loopback") != std::string::npos || name.find("tarnwick") != std::string::npos) {
      continue;
    }
    if (description.find("vmware") != std::string::npos ||
        description.find("virtualbox") != std::string::npos) {
      continue;
    }
    logger::Info("本机活动的网卡有：" + adapter.name);
    kept.push_back(std::move(adapter));
  }
  return kept;
}

std::vector<std::string> ReadDnsConfig(const LookupWaits& waits) {
  std::optional<Result<std::vector<platform::NetAdapter>>> last;
  // Ends at the first non-empty list. `last` is set in the first round, so it can be read after
  // the loop even when a stop cuts the waiting short.
  for (int attempt = 0; attempt < 10; ++attempt) {
    last.emplace(adapterAddresses());
    if (last->ok() && !last->value().empty()) break;
    logger::Error("没有获取到活动的网卡，等待1秒后重新获取。");
    if (!waits.clock->Sleep(std::chrono::seconds(1), waits.stop)) break;
  }
  if (!last->ok()) {
    logger::Error("获取本机的网卡信息失败：" + last->message());
    return DefaultServers();
  }
  if (last->value().empty()) {
    logger::Error("本机没有启动的网卡");
    // With no servers the lookup starts no query and ends with an empty result.
    return {};
  }
  std::vector<std::string> servers;
  for (const auto& adapter : last->value()) {
    for (const auto& text : adapter.dns_servers) {
      asio::error_code ec;
      auto address = asio::ip::make_address(text, ec);
      if (ec) {
        logger::Error("跳过这块网卡，获取该网卡dns失败：" + ec.message());
        // Only this one address is skipped; the adapter's remaining addresses are still tried.
        continue;
      }
      if (!address.is_v4()) continue;
      std::string server = address.to_string();
      if (server.find(':') != std::string::npos) server.insert(0, "[").append("]");
      server.append(":53");
      if (std::find(servers.begin(), servers.end(), server) == servers.end()) {
        servers.push_back(std::move(server));
      }
    }
  }
  if (servers.empty()) {
    logger::Error("根据本机网卡信息没有获取到dns配置，使用默认配置。");
    return DefaultServers();
  }
  return servers;
}

std::string lookupDomainIpAt(const std::string& domain, const std::vector<std::string>& servers,
                             const LookupWaits& waits) {
  Lookup lookup;
  lookup.query_timeout = waits.query_timeout;
  lookup.name = domain;
  lookup.fqdn = (!domain.empty() && domain.back() == '.') ? domain : domain + ".";
  std::vector<std::shared_ptr<Query>> queries;
  queries.reserve(servers.size());
  for (const auto& server : servers) {
    queries.push_back(std::make_shared<Query>(lookup, server));
  }
  for (auto& query : queries) query->Start();
  queries.clear();  // the handlers keep each query alive while it runs
  {
    // A stop ends the queries as a result would, on the thread that runs them; one that comes
    // after they ended leaves its handler queued, dropped with the lookup.
    std::stop_callback stop_queries(waits.stop, [&lookup] {
      asio::post(lookup.io, [&lookup] {
        lookup.finished = true;
        for (auto& stop : lookup.stoppers) stop();
      });
    });
    lookup.io.run();
  }
  if (lookup.result) return *lookup.result;
  logger::ErrorIn(logger::Subsystem::kKnock, "解析[" + domain + "]地址失败");
  return "";
}

std::string LookupDomainIp(const std::string& domain, const LookupWaits& waits) {
  if (domain.empty()) {
    logger::Error("DNS Lookup -> domain cannot be empty");
    return "";
  }
  // This also accepts IPv6 text, although the queries ask only for IPv4 addresses.
  if (ParsesAsIp(domain)) return domain;
  auto servers = ReadDnsConfig(waits);
  logger::Info("本机dns服务器配置为：" + JoinBracketed(servers));
  return lookupDomainIpAt(domain, servers, waits);
}

}  // namespace brim::utils
