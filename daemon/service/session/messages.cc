#include "daemon/service/session/messages.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include <asio/ip/address.hpp>

#include "daemon/constant/constant.h"
#include "daemon/lib/machineid/machineid.h"
#include "daemon/lib/timing/timing.h"
#include "daemon/logger/logger.h"
#include "daemon/service/common/utils/utils.h"
#include "daemon/service/session/knock.h"
#include "daemon/service/state/state.h"
#include "daemon/service/tunnel/ovpn_config.h"

namespace brim::session {
namespace {

using constant::UserLoginState;

constexpr auto kFirstCheckDelay = std::chrono::seconds(2);

// Keeps empty pieces: n separators give n + 1 parts, so "a,,b" gives a, an empty string and b, and
// empty text gives one empty part.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool IsIp(const std::string& text) {
  asio::error_code ec;
  asio::ip::make_address(text, ec);
  return !ec;
}

std::string FormatRemotes(const std::vector<model::Remote>& remotes) {
  std::string out = "[";
  for (size_t i = 0; i < remotes.size(); ++i) {
    out += (i ? " {" : "{") + remotes[i].Host + " " + std::to_string(remotes[i].Port) + " " +
           remotes[i].Proto + "}";
  }
  return out + "]";
}

std::string FormatRoutes(const std::vector<model::Route>& routes) {
  std::string out = "[";
  for (size_t i = 0; i < routes.size(); ++i) {
    out += (i ? " {" : "{") + routes[i].Ip + " " + routes[i].Mask + "}";
  }
  return out + "]";
}

// One notification unit under the user's token; a payload that cannot be packed is an error.
Result<std::string> NewCommand(::protocol::Commands command,
                               const google::protobuf::Message& payload) {
  return management::BuildUnit(::protocol::Notify, 0, command, payload,
                               commandHeader(state::UserToken.Value(), 0));
}

::protocol::AuthToken BuildAuthToken() {
  ::protocol::AuthToken token;
  token.set_token(state::UserToken.Value());
  token.set_machineid(machineid::GetMachineId());
  token.set_platform(machineid::GetPlatform());
  token.set_macaddr(machineid::GetMacAddress());
  token.set_clientversion(std::string(kClientVersion));
  token.set_hostname(state::HostName.Get());
  return token;
}

void updateGlobalBrowserPolicy(const ::protocol::AuthTokenResp& resp) {
  if (resp.browserpolicy().empty()) return;
  logger::Info("[token resp]: browser policy update");
  state::BrowserPolicy.Update(resp.browserpolicy());
}

// Takes over the tunnel settings of a reply. The certificates and keys are tested one by one, and
// an empty field keeps the stored value, so an update may carry only what changed.
void updateOpenVPNConfig(const ::protocol::AuthTokenResp& resp) {
  if (!resp.vpnclientcert().empty()) {
    logger::Info("[token resp]: Vpn ClientCert policy update");
    state::OvpnConfig.Update([&](model::Ovpn& o) { o.Cert = resp.vpnclientcert(); });
  }
  if (!resp.vpnclientkey().empty()) {
    logger::Info("[token resp]: Vpn ClientKey update");
    state::OvpnConfig.Update([&](model::Ovpn& o) { o.Key = resp.vpnclientkey(); });
  }
  if (!resp.vpnservercacert().empty()) {
    logger::Info("[token resp]: VpnServer CaCert update");
    state::OvpnConfig.Update([&](model::Ovpn& o) { o.CaCert = resp.vpnservercacert(); });
  }
  if (!resp.vpnservertakey().empty()) {
    logger::Info("[token resp]: Vpn ServerTaKey update");
    state::OvpnConfig.Update([&](model::Ovpn& o) { o.TlsAuth = resp.vpnservertakey(); });
  }

  const bool has_config = resp.has_config();
  if (has_config && !resp.config().clientaddress().empty()) {
    logger::Info("[token resp]: Vpn Client Address -> " +
                 logger::EscapeOutside(resp.config().clientaddress()));
    state::VpnClientIp.Set(resp.config().clientaddress());
  } else {
    logger::Warn("[token resp]: Vpn Client Address -> Empty!");
  }

  if (has_config && !resp.config().gwaddress().empty()) {
    logger::Info("[token resp]: Vpn Gw Address -> " +
                 logger::EscapeOutside(resp.config().gwaddress()));
    auto pieces = Split(resp.config().gwaddress(), ',');
    // Shuffled before parsing, so the order of the stored remotes is drawn anew for each reply.
    // The clock as seed makes the order vary between replies.
    std::mt19937_64 rng(
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    std::shuffle(pieces.begin(), pieces.end(), rng);
    // Proto comes from the state that the knock filled, so the knock has to come first; while it
    // is empty, parseGwAddress uses udp.
    auto remotes = parseGwAddress(pieces, state::OvpnConfig.Get().Proto);
    std::string text = FormatRemotes(remotes);
    state::OvpnConfig.Update([&](model::Ovpn& o) { o.Remotes = std::move(remotes); });
    logger::Info("[token resp]: state.OvpnConfig.Remotes -> " + logger::EscapeOutside(text));
  } else {
    logger::Warn("[token resp]: Vpn Gw Address -> Empty!");
  }

  // Cleared first, so a reply without apps leaves no domains of an earlier one. The map is
  // replaced whole and never edited in place, which lets a reader go on using the pointer it
  // holds.
  state::AppDomains.Update(std::make_shared<const std::map<std::string, int>>());
  if (has_config && !resp.config().apps().empty()) {
    logger::Info("[token resp]: Vpn Apps -> " + logger::EscapeOutside(resp.config().apps()));
    AppsParse parsed = parseApps(resp.config().apps());
    auto domains = std::make_shared<std::map<std::string, int>>();
    // The map serves as a set: the value is 1 throughout and a repeated domain takes one entry.
    for (const auto& domain : parsed.domains) (*domains)[domain] = 1;
    std::string text = FormatRoutes(parsed.routes);
    state::OvpnConfig.Update([&](model::Ovpn& o) { o.Routes = std::move(parsed.routes); });
    state::AppDomains.Update(std::shared_ptr<const std::map<std::string, int>>(std::move(domains)));
    logger::Info("[token resp]: state.OvpnConfig.Routes -> " + logger::EscapeOutside(text));
  } else {
    logger::Warn("[token resp]: Vpn Apps -> Empty!");
  }
}

// The check waits on a task of its own, never on the engine thread that handles the reply.
void startFirstCheck(const MessageHooks& hooks) {
  if (!hooks.spawn) return;
  const bool started = hooks.spawn(
      "first check",
      [check = hooks.check_baseline_items, clock = hooks.clock](const std::stop_token& stop) {
        if (!clock->Sleep(kFirstCheckDelay, stop)) return;  // the service is stopping
        logger::Warn("[token resp]: Check baseline firstly");
        if (check) check(stop);
        state::BaselineItemCount.Update(static_cast<int>(state::BaselineItems.Get().size()));
      });
  if (!started) logger::Warn("[token resp]: first check not started, the service is stopping");
}

void updateBaselinePolicy(const ::protocol::AuthTokenResp& resp, const MessageHooks& hooks) {
  logger::Info("[token resp]: baseline policy update");
  if (resp.baseline().empty()) {
    logger::Error("[token resp]: receive 0 baseline items");
    state::BaselineItems.Set({});
  } else {
    logger::Warn("[token resp]: receive ", resp.baseline_size(), " baseline items");
    std::vector<model::Item> kept;
    // The device does not change within one reply: read its system once, not per pattern.
    const std::string os_version = machineid::GetOSVersion();
    const std::string arch = machineid::GetArch();
    for (const auto& item : resp.baseline()) {
      bool matched = std::any_of(item.os().begin(), item.os().end(), [&](const std::string& os) {
        return machineid::MatchOperatingSystemWith(os, os_version, arch);
      });
      std::vector<std::string> os(item.os().begin(), item.os().end());
      if (!matched) {
        logger::Warn("[token resp]: baseline item operating system not matched, ignored -> " +
                     utils::JoinBracketed(os));
        continue;
      }
      logger::Warn("[token resp]: baseline item name: [" + logger::EscapeOutside(item.name()) +
                   "] id:[" + logger::EscapeOutside(item.rule_id()) + "] group:[" +
                   logger::EscapeOutside(item.group()) + "]");
      model::Item kept_item;
      kept_item.Name = item.name();
      kept_item.Group = item.group();
      kept_item.Subgroup = item.subgroup();
      kept_item.Description = item.description();
      kept_item.Repair = item.repair();
      kept_item.RepairLink = item.repair_link();
      kept_item.RuleId = item.rule_id();
      kept_item.Param.assign(item.param().begin(), item.param().end());
      kept_item.Result = false;
      kept.push_back(std::move(kept_item));
    }
    const size_t count = kept.size();
    state::BaselineItems.Set(std::move(kept));
    logger::Warn("[token resp]: valid baseline item in this device -> count:", count);
    startFirstCheck(hooks);
  }
  state::BaselineItemCount.Update(static_cast<int>(state::BaselineItems.Get().size()));
}

void handleTokenResp(const ::protocol::BaseCommand& command, const MessageHooks& hooks) {
  logger::Info("[token resp]: handling user token response ");
  ::protocol::AuthTokenResp resp;
  auto unpacked = management::UnpackPayload<::protocol::AuthTokenResp>(command);
  if (unpacked.ok()) {
    resp = std::move(unpacked).value();
  } else {
    // The reason quotes the gateway's own type URL.
    logger::ErrorIn(logger::Subsystem::kLogin, "[token resp]: decode token resp failed! " +
                                                   logger::EscapeOutside(unpacked.message()));
  }
  updateGlobalBrowserPolicy(resp);
  updateOpenVPNConfig(resp);
  updateBaselinePolicy(resp, hooks);
}

void handleInterruptUser(const ::protocol::BaseCommand& command, const MessageHooks& hooks) {
  logger::Warn("[interrupt user]: handling interrupt user message ");
  auto kick = management::UnpackPayload<::protocol::KickoffUser>(command);
  if (!kick.ok()) {
    logger::ErrorIn(logger::Subsystem::kLogin, "[token resp]: decode token resp failed! " +
                                                   logger::EscapeOutside(kick.message()));
    return;
  }
  auto log_message = [&] {
    if (!kick->message().empty())
      logger::Warn("[interrupt user]:  message -> " + logger::EscapeOutside(kick->message()));
  };
  switch (kick->type()) {
    case ::protocol::KickoffUser::NO_OPER:
      logger::Warn("[interrupt user]:  type -> no oper");
      log_message();
      break;
    case ::protocol::KickoffUser::KickOff:
      logger::Warn("[interrupt user]:  type -> kickoff user");
      log_message();
      state::LoginState.Update(UserLoginState::Logout);
      break;
    case ::protocol::KickoffUser::KICKOFF_TUNNEL:
      logger::Warn("[interrupt user]:  type -> kickoff tunnel");
      log_message();
      if (hooks.stop_tunnel) hooks.stop_tunnel();
      break;
    default:
      log_message();
      break;
  }
}

void handleBrowserPolicyUpdate(const ::protocol::BaseCommand& command) {
  logger::Info("[browser policy update]: handling browser policy update ");
  ::protocol::BrowserPolicyUpdate update;
  auto unpacked = management::UnpackPayload<::protocol::BrowserPolicyUpdate>(command);
  if (unpacked.ok()) {
    update = std::move(unpacked).value();
  } else {
    logger::Error("[browser policy update]: decode token resp failed! " +
                  logger::EscapeOutside(unpacked.message()));
  }
  if (update.datamessage().empty()) return;
  logger::Info("[browser policy update]: browser policy update");
  state::BrowserPolicy.Update(update.datamessage());
}

}  // namespace

namespace {

// Hands the built frame body to `send`; a body that could not be built is logged and returned.
template <typename Send>
Status sendBuilt(const Result<std::string>& bytes, Send&& send) {
  if (!bytes.ok()) return utils::ThrowError("[send mgm msg]: " + bytes.message());
  return send(*bytes);
}

}  // namespace

Messages::Messages(Channel& channel, MessageHooks hooks)
    : channel_(channel), hooks_(std::move(hooks)) {}

// The same under the send lock, written to the channel.
Status Messages::sendUnit(const Result<std::string>& bytes) {
  std::lock_guard lock(send_mutex_);
  return sendBuilt(bytes, [this](std::string_view body) { return channel_.writeTcpMessage(body); });
}

Status Messages::sendMsgToMgmChannel(::protocol::Action action,
                                     const ::protocol::BaseCommand& command) {
  return sendUnit(management::BuildEnvelope(action, 0, command));
}

Status Messages::SetUserToken() {
  logger::Info("[set user token]: send user token to mgm channel");
  return sendUnit(NewCommand(::protocol::AUTH_TOKEN, BuildAuthToken()));
}

Status Messages::NotifyMgmReconnected() {
  logger::Info("[notify mgm channel reconnected]: re-send user token to mgm channel");
  return sendUnit(NewCommand(::protocol::RECONNECT_NOTIFY, BuildAuthToken()));
}

Status Messages::ReportBaselineCheckResult() {
  ::protocol::BaselineCheckResult result;
  bool pass = true;
  for (const auto& item : state::BaselineItems.Get()) {
    auto* out = result.add_items();
    out->set_name(item.Name);
    out->set_description(item.Description);
    out->set_group(item.Group);
    out->set_subgroup(item.Subgroup);
    out->set_repair(static_cast<int32_t>(item.Repair));
    out->set_repair_link(item.RepairLink);
    out->set_result(item.Result);
    out->set_rule_id(item.RuleId);
    for (const auto& os : item.Os) out->add_os(os);
    for (const auto& param : item.Param) out->add_param(param);
    pass = pass && item.Result;
  }
  result.set_pass(pass);
  logger::Info("[report baseline]: report baseline result to mgm server, result is: ", pass);
  return sendUnit(NewCommand(::protocol::BASE_LINE_CHECK_RESULT, result));
}

Status Messages::ReportBrowserLog(int32_t type, const std::string& message) {
  ::protocol::LogReportMsg report;
  report.set_type(type == 0 ? ::protocol::LogReportMsg::BROWSER_VIOLATION_LOG
                            : ::protocol::LogReportMsg::BROWSER_ACCESS_LOG);
  report.set_datamessage(message);
  logger::Info("[report baseline]: report browser log result to mgm server");
  return sendUnit(NewCommand(::protocol::LOG_REPORT, report));
}

Status Messages::NotifyUserLogout() {
  ::protocol::KickoffUser kick;
  kick.set_type(::protocol::KickoffUser::KickOff);
  logger::Info("[notify user logout]: notify mgm channel that user has logout.");
  // Queued, not awaited: the logout's clean-up must not wait on a gateway that stopped reading,
  // nor on the send lock that a sender whose frame is stuck there holds. The connection's queue
  // writes frames whole, one after the other, so the notice never interleaves with another.
  return sendBuilt(NewCommand(::protocol::INTERRUPT_USER, kick),
                   [this](std::string_view body) { return channel_.postTcpMessage(body); });
}

AppsParse parseApps(const std::string& apps) {
  std::string text = apps;
  // A single trailing comma would otherwise add an empty piece, which would end up among the
  // domains.
  if (!text.empty() && text.back() == ',') text.pop_back();
  AppsParse out;
  for (const auto& piece : Split(text, ',')) {
    auto slash = piece.find('/');
    // The part before the slash decides: "wiki.example.com/docs" has no address there, so it falls
    // through to the domains with its path.
    if (slash != std::string::npos && IsIp(piece.substr(0, slash))) {
      auto network = tunnel::ParseIPNetMask(piece);
      if (!network.ok()) {
        logger::Error("[token resp]: invalid app network, ignored -> " +
                      logger::EscapeOutside(piece));
        continue;
      }
      if (!network->is_v4) {
        logger::Error("[token resp]: app network is not IPv4, ignored -> " +
                      logger::EscapeOutside(piece));
        continue;
      }
      out.routes.push_back(model::Route{network->ip, network->mask});
    } else if (slash == std::string::npos && IsIp(piece)) {
      out.routes.push_back(model::Route{piece, "255.255.255.255"});
    } else {
      logger::Info("App type is domain: " + logger::EscapeOutside(piece));
      out.domains.push_back(piece);
    }
  }
  return out;
}

std::vector<model::Remote> parseGwAddress(const std::vector<std::string>& pieces,
                                          const std::string& proto) {
  std::vector<model::Remote> remotes;
  for (const auto& piece : pieces) {
    auto parts = Split(piece, ':');
    if (parts.size() != 2) {
      logger::Error("Invalid remote addr item: " + logger::EscapeOutside(piece));
      continue;
    }
    const std::string& port_text = parts[1];
    int32_t port = 0;
    size_t start = (!port_text.empty() && (port_text[0] == '+' || port_text[0] == '-')) ? 1 : 0;
    // Tested before stoll, which skips leading blanks and stops at the first non-digit: it would
    // read "443x" as 443.
    bool valid = start < port_text.size() &&
                 std::all_of(port_text.begin() + static_cast<long>(start), port_text.end(),
                             [](char c) { return c >= '0' && c <= '9'; });
    if (valid) {
      try {
        long long value = std::stoll(port_text);
        // Values outside int32_t are refused here, such as 4294967296, which the cast would turn
        // into 0; longer numbers make stoll throw and end in the catch.
        valid = value >= INT32_MIN && value <= INT32_MAX;
        port = static_cast<int32_t>(value);
      } catch (...) {
        valid = false;
      }
    }
    if (!valid) {
      logger::Error("Invalid remote addr port value: " + logger::EscapeOutside(piece));
      continue;
    }
    remotes.push_back(model::Remote{parts[0], port, proto.empty() ? "udp" : proto});
  }
  return remotes;
}

// Entry point for received bodies. Each layer has to decode before the next is tried, and a
// failure in the envelope or the command drops this message with the state unchanged.
void handleServerMessage(std::string_view body, const MessageHooks& hooks) {
  if (body.empty()) {
    logger::Error("[mgm channel msg]: recevie mgm channel msg, but msg length is zero");
    return;
  }
  logger::Info("[mgm channel msg]: recevie mgm channel msg, length : ", body.size());
  auto envelope = management::ParseEnvelope(body);
  if (!envelope.ok()) {
    logger::Error("[mgm channel msg]: recevie mgm channel msg, but cannot parse the msg: " +
                  envelope.message());
    return;
  }
  auto command = management::UnpackCommand(*envelope);
  if (!command.ok()) {
    auto error = utils::ThrowError("Decode any data error!");
    logger::Error("[mgm channel msg]: recevie mgm channel msg, but cannot decode the command: " +
                  error.message);
    return;
  }
  switch (command->command()) {
    case ::protocol::AUTH_TOKEN_RESP:
      // Only the reply to the token sets Login; the two updates below share the handling but leave
      // the login state alone.
      state::LoginState.Update(UserLoginState::Login);
      handleTokenResp(*command, hooks);
      break;
    case ::protocol::APP_RES_UPDATE:
    case ::protocol::BASELINE_RES_UPDATE:
      handleTokenResp(*command, hooks);
      break;
    case ::protocol::INTERRUPT_USER:
      handleInterruptUser(*command, hooks);
      break;
    case ::protocol::BROWSER_POLICY_UPDATE:
      handleBrowserPolicyUpdate(*command);
      break;
    // Other command numbers are ignored without a log entry of their own.
    default:
      break;
  }
}

void Messages::handleServerMessage(std::string_view body) const {
  session::handleServerMessage(body, hooks_);
}

FrameHandler Messages::OnFrame() {
  return [this](std::string_view body) { handleServerMessage(body); };
}

}  // namespace brim::session
