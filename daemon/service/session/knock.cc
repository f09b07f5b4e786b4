#include "daemon/service/session/knock.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "daemon/constant/constant.h"
#include "daemon/lib/machineid/machineid.h"
#include "daemon/lib/timing/timing.h"
#include "daemon/logger/logger.h"
#include "daemon/service/common/utils/dns_lookup.h"
#include "daemon/service/common/utils/utils.h"
#include "daemon/service/state/state.h"

namespace brim::session {
namespace {

constexpr int kResolveAttempts = 3;
constexpr std::chrono::seconds kResolveWait{1};

// Decimal integer: an optional sign followed by digits, nothing else.
std::optional<int> ParsePort(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // from_chars does not accept a plus sign, so the sign is skipped here and a minus applied
  // afterwards: "+443" gives 443, while "+" and "44a" give nothing.
  size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (start == text.size()) return std::nullopt;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (text[0] == '-') value = -value;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

}  // namespace

const std::string& KnockToken() {
  // The static is filled by the first call, even if several threads race for it, and stays fixed
  // until the process ends. An empty variable counts as unset.
  static const std::string token = [] {
    const char* env = std::getenv("BRIM_KNOCK_TOKEN");
    return std::string(env != nullptr && *env != '\0' ? env : "ridge907183");
  }();
  return token;
}

management::CommandHeader commandHeader(std::string token, int64_t req_no) {
  management::CommandHeader header;
  header.token = std::move(token);
  header.req_no = req_no;
  header.client_type =
      constant::IsBrowserFlavour() ? ::protocol::browser_win : ::protocol::agent_win;
  header.browser_version = state::BrowserVersion.Get();
  header.user_agent = state::BrowserUserAgent();
  return header;
}

Result<SecurityAuthMessage> buildSecurityAuthMessage() {
  ::protocol::Authorization auth;
  auth.set_platform(machineid::GetPlatform());
  auth.set_machineid(machineid::GetMachineId());
  auth.set_clientversion(std::string(kClientVersion));
  auth.set_cid("cid");
  auth.set_portalip(state::ServerAddress.Get());

  SecurityAuthMessage message;
  auto header = commandHeader(KnockToken(), 1);
  auto bytes =
      management::BuildUnit(::protocol::Notify, 1, ::protocol::CLIENT_SPA_REQ, auth, header);
  if (!bytes.ok()) return bytes.error();
  message.bytes = std::move(bytes).value();
  return message;
}

// socket_ is built on io_, which is declared before it and so is created first and destroyed last.
UdpConnection::UdpConnection() : socket_(io_) {}

UdpConnection::~UdpConnection() {
  asio::error_code ignored;
  socket_.close(ignored);
  // Only a dialled connection is closed; a failed dial has nothing to close.
  if (dialled_) logger::Info("Security auth Done! close udp connection!");
}

Result<std::unique_ptr<UdpConnection>> establishUDPConntection(const std::string& ip, int port) {
  asio::error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (!ec && (port < 0 || port > 65535)) ec = asio::error::invalid_argument;
  if (ec)
    return utils::ThrowErrorIn(logger::Subsystem::kKnock,
                               "Security auth: Dial udp connection error: " + ec.message());
  auto conn = std::make_unique<UdpConnection>();
  asio::ip::udp::endpoint endpoint(address, static_cast<uint16_t>(port));
  conn->socket().open(endpoint.protocol(), ec);
  if (!ec) conn->socket().connect(endpoint, ec);
  if (ec)
    return utils::ThrowErrorIn(logger::Subsystem::kKnock,
                               "Security auth: Dial udp connection error: " + ec.message());
  conn->MarkDialled();
  return conn;
}

Result<KnockReply> readUDPResponse(UdpConnection& conn, SecurityAuthMessage& message,
                                   std::chrono::milliseconds deadline_after,
                                   const std::stop_token& stop) {
  // Reserved, not touched: pages are only mapped for the bytes a reply really has.
  std::unique_ptr<char[]> buffer(new char[kUdpReceiveBufferSize]);
  asio::ip::udp::endpoint sender;
  asio::error_code read_error = asio::error::would_block;
  size_t received = 0;
  bool timed_out = false;
  asio::steady_timer deadline(conn.io());
  deadline.expires_after(deadline_after);
  deadline.async_wait([&](const asio::error_code& error) {
    if (error) return;
    timed_out = true;
    asio::error_code ignored;
    conn.socket().cancel(ignored);
  });
  conn.socket().async_receive_from(asio::buffer(buffer.get(), kUdpReceiveBufferSize), sender,
                                   [&](const asio::error_code& error, size_t n) {
                                     read_error = error;
                                     received = n;
                                     deadline.cancel();
                                   });
  bool stopped = false;
  {
    // The socket is only touched on the thread that runs the exchange; a stop after the exchange
    // ended leaves its handler queued, and it is dropped with the connection.
    std::stop_callback stop_read(stop, [&conn, &stopped] {
      asio::post(conn.io(), [&conn, &stopped] {
        stopped = true;
        asio::error_code ignored;
        conn.socket().cancel(ignored);
      });
    });
    conn.io().restart();
    conn.io().run();
  }
  if (read_error) {
    std::string reason = timed_out ? std::string("i/o timeout")
                         : stopped ? std::string("the stop was requested")
                                   : read_error.message();
    return utils::ThrowErrorIn(logger::Subsystem::kKnock, "read from udp error : " + reason);
  }

  auto decoded = decodeSecurityAuthReply(std::string_view(buffer.get(), received), message);
  if (!decoded) return decoded.error();
  KnockReply reply;
  reply.response = std::move(decoded).value();
  reply.sender = sender.address().to_string() + ":" + std::to_string(sender.port());
  logger::Info("authResp: tcpPort:[\"" + logger::EscapeOutside(reply.response.tcpport()) +
               "\"], portal:[\"" + logger::EscapeOutside(reply.response.portal()) +
               "\"], addr:[\"" + reply.sender + "\"]\n");
  return reply;
}

Result<::protocol::AuthorizationResponse> decodeSecurityAuthReply(std::string_view bytes,
                                                                  SecurityAuthMessage& message) {
  if (!message.msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return utils::ThrowErrorIn(logger::Subsystem::kKnock,
                               "Invalid security auth response data format!");
  }
  ::protocol::AuthorizationResponse response;
  auto command = management::UnpackCommand(message.msg);
  if (command.ok()) {
    message.command = std::move(command).value();
    auto unpacked = management::UnpackPayload<::protocol::AuthorizationResponse>(message.command);
    if (unpacked.ok()) response = std::move(unpacked).value();
  } else {
    message.command.Clear();
    std::fprintf(stderr, "decode server data error: %s\n", command.message().c_str());
  }
  return response;
}

Status applySecurityAuthResponse(const ::protocol::AuthorizationResponse& response) {
  if (!response.globalbrowserpolicy().empty()) {
    state::BrowserPolicy.Update(response.globalbrowserpolicy());
  }
  auto port = ParsePort(response.tcpport());
  if (!port)
    return utils::ThrowErrorIn(
        logger::Subsystem::kKnock,
        "Parse tcp port error! value: " + logger::EscapeOutside(response.tcpport()));
  state::MgmChannelPort.Set(*port);

  const std::string& proto = response.vpnservertunnelproto();
  state::OvpnConfig.Update(
      [&](model::Ovpn& config) { config.Proto = proto.empty() ? "udp" : proto; });
  if (proto.empty())
    return utils::ThrowErrorIn(logger::Subsystem::kKnock,
                               "Parse vpn protocol error! value: " + proto);

  if (response.portal().empty()) {
    return utils::ThrowErrorIn(logger::Subsystem::kKnock,
                               "Portal address is empty! security auth failed !");
  }
  state::PortalAddress.Set(response.portal());
  logger::Info("Security Auth Done! portal:" + logger::EscapeOutside(response.portal()));
  return Ok();
}

Status SecurityAuth() { return SecurityAuth(timing::RealClock()); }

Status SecurityAuth(timing::Clock& clock, const std::stop_token& stop,
                    std::chrono::milliseconds read_deadline) {
  auto message = buildSecurityAuthMessage();
  if (!message.ok())
    return utils::ThrowErrorIn(logger::Subsystem::kKnock, "security message construct failed!");

  const std::string server = state::ServerAddress.Get();
  const int port = state::ServerPort.Get();
  std::string ip;
  for (int attempt = 0; attempt < kResolveAttempts && ip.empty(); ++attempt) {
    ip = utils::LookupDomainIp(server, {.clock = &clock, .stop = stop});
    if (ip.empty() && !clock.Sleep(kResolveWait, stop)) break;
  }
  std::unique_ptr<UdpConnection> conn;
  if (ip.empty()) {
    utils::ThrowErrorIn(logger::Subsystem::kKnock, "Security auth: resolve ip address fail. ");
  } else {
    auto dialled = establishUDPConntection(ip, port);
    if (dialled.ok()) conn = std::move(dialled).value();
  }
  if (!conn) return utils::ThrowErrorIn(logger::Subsystem::kKnock, "UDP connection failed!");

  asio::error_code ignored;
  conn->socket().send(asio::buffer(message->bytes), 0, ignored);  // a loss shows as a time-out

  auto reply = readUDPResponse(*conn, *message, timing::Scaled(read_deadline), stop);
  if (!reply.ok())
    return utils::ThrowErrorIn(logger::Subsystem::kKnock, "Read udp response failed!");
  return applySecurityAuthResponse(reply->response);
}

}  // namespace brim::session
