// `brimctl doctor`: gathers the facts of each check from the service (control API, diagnostics
// listener) and the platform layer (registry, processes), with short bounded probes only to
// addresses the service names, and prints what the pure decisions of doctor.h make of them.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "daemon/protocol/client/client.grpc.pb.h"
#include "platform/host.h"
#include "tools/brimctl/command.h"
#include "tools/brimctl/credentials.h"
#include "tools/brimctl/doctor.h"
#include "tools/brimctl/io_wait.h"

namespace brim::ctl {
namespace {

using google::protobuf::Empty;
using Json = nlohmann::json;
using doctor::Check;

// Rules read from this path carry group_policy = false and those from the policy path carry true.
// That flag is what tells the two tables apart once both are in one list.
constexpr const char* kLocalRules =
    "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
constexpr const char* kPolicyRules =
    "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig";
// Keys read per table: a registry flooded with keys cannot hold the command up.
constexpr size_t kMaxRules = 512;
// Applied separately to the wait for a DNS reply and to the TCP connect. The "within 2 s" error
// texts spell the number out, so they have to change with it.
constexpr auto kProbeLimit = std::chrono::seconds(2);
// The help text of --days repeats this number.
constexpr int kDefaultWarnDays = 30;

// --- gathering from the service ---

struct ServiceView {
  // The first error among the three basic calls. When it is empty, server, portal and vpn were
  // really filled in; otherwise they may still hold message defaults that look like real values.
  std::string api_error;
  // Set when either JSON page fails. A failed read of the requests page is not recorded here.
  std::string diag_error;
  // Null when the page could not be had. Text and Number accept null and give their fallback, so
  // readers need no check of their own.
  Json status;  // /debug/status
  Json dns;     // /debug/dns
  std::string requests;
  ::client::ServerAddress server;
  ::client::PortalAddress portal;
  ::client::VPNInformation vpn;
  ::client::RouteTable routes;
  // Kept apart from api_error, so a failed route table read does not make the whole service count
  // as unreachable.
  std::string routes_error;
};

Json Page(const Context& ctx, const std::string& path, std::string& error) {
  std::string body;
  if (!DiagnosticsGet(ctx, path, body, error, 2)) return nullptr;
  // With exceptions off, malformed text parses to a discarded value that is not an object. Broken
  // JSON and a valid but bare array therefore end in the same error below.
  auto page = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!page.is_object()) {
    error = "the diagnostics listener's " + path + " is not a JSON object";
    return nullptr;
  }
  return page;
}

// A missing member and one of another type both read as empty. The contains test has to come
// before page[name], because operator[] on a const object requires the key to exist.
std::string Text(const Json& page, const char* name) {
  return page.is_object() && page.contains(name) && page[name].is_string()
             ? page[name].get<std::string>()
             : std::string();
}

// Takes integers only: a member holding 53.0 or "53" gives the fallback, just as an absent one
// does.
int Number(const Json& page, const char* name, int fallback) {
  return page.is_object() && page.contains(name) && page[name].is_number_integer()
             ? page[name].get<int>()
             : fallback;
}

ServiceView AskService(const Context& ctx) {
  ServiceView view;
  if (!ctx.channel) {
    view.api_error = "no usable client certificate (see the certificates check)";
  } else {
    auto client = ::client::ClientService::NewStub(ctx.channel);
    auto network = ::client::NetworkService::NewStub(ctx.channel);
    // All three calls are made even when the first fails. Each has its own call context, since a
    // gRPC client context serves a single call.
    const grpc::Status calls[] = {client->GetServerAddress(ctx.Call().get(), Empty(), &view.server),
                                  client->GetPortalAddress(ctx.Call().get(), Empty(), &view.portal),
                                  network->GetVPNInformation(ctx.Call().get(), Empty(), &view.vpn)};
    for (const auto& status : calls) {
      if (!status.ok() && view.api_error.empty()) {
        // A status may carry no message. The code stands in for it, for example "status 14",
        // because an empty api_error would read as an answer.
        view.api_error = status.error_message().empty()
                             ? "status " + std::to_string(status.error_code())
                             : status.error_message();
      }
    }
    if (view.api_error.empty()) {
      if (auto s = network->GetRouteTable(ctx.Call().get(), Empty(), &view.routes); !s.ok()) {
        view.routes_error = s.error_message();
      }
    }
  }
  std::string error;
  view.status = Page(ctx, "/debug/status", error);
  if (view.status.is_null()) view.diag_error = error;
  if (view.diag_error.empty()) {
    view.dns = Page(ctx, "/debug/dns", error);
    if (view.dns.is_null()) view.diag_error = error;
    std::string body;
    // Failure here just leaves requests empty, in which LastReplyCode finds no reply and gives 0.
    if (DiagnosticsGet(ctx, "/debug/requests", body, error, 2)) view.requests = body;
  }
  return view;
}

// --- gathering from the platform layer ---

std::vector<std::string> Strings(const platform::RegistryValue& value) {
  // A value that is not a multi-string becomes a list of one, and if its text is empty the erase
  // below leaves no names at all.
  std::vector<std::string> out = value.type == platform::RegistryValueType::kMultiString
                                     ? value.strings
                                     : std::vector<std::string>{value.text};
  // A list's closing empty string is no name.
  out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
  return out;
}

// The rules under one DnsPolicyConfig key; a missing key holds none.
void ReadRules(const char* path, bool group_policy, std::vector<doctor::NrptRule>& rules,
               std::string& error) {
  auto* registry = platform::Current().registry;
  if (registry == nullptr) {
    error = "no registry";
    return;
  }
  auto table = registry->OpenKey(path);
  if (!table) {
    // A missing key leaves error untouched rather than clearing it. Both tables are read into the
    // same error string, so a failure on the first survives a clean read of the second.
    if (table.error().code != ::brim::kNotFound) error = table.message();
    return;
  }
  auto names = (*table)->SubKeyNames();
  if (!names) {
    error = names.message();
    return;
  }
  size_t read = 0;
  for (const auto& name : *names) {
    // The increment comes first, so exactly 512 keys are read and the 513th ends the loop.
    if (++read > kMaxRules) break;
    doctor::NrptRule rule;
    rule.key = name;
    rule.group_policy = group_policy;
    // A key that cannot be opened, or that lacks a value, is still added with its name and empty
    // fields. The key name alone is enough to tell whether the rule is the service's own.
    if (auto key = registry->OpenKey(std::string(path) + "\\" + name)) {
      if (auto value = (*key)->GetValue("Name")) rule.names = Strings(*value);
      if (auto value = (*key)->GetValue("GenericDNSServers")) rule.servers = value->text;
    }
    rules.push_back(std::move(rule));
  }
}

std::vector<doctor::PortOwner> UdpOwners(int port) {
  auto* process = platform::Current().process;
  if (process == nullptr) return {};
  platform::Command netstat;
  netstat.program = "netstat";
  netstat.args = {"-ano", "-p", "UDP"};
  netstat.timeout = std::chrono::seconds(5);
  auto output = process->Run(netstat);
  // Owners are extra detail for the verdict, so a netstat that fails or times out gives an empty
  // list instead of an error.
  if (!output || output->exit_code != 0) return {};
  auto owners = doctor::ParseUdpOwners(output->out, port);
  if (owners.empty()) return owners;
  // Image names are a second, optional step: a pid that is not in the process list, or a failed
  // listing, keeps the owner with an empty image.
  if (auto list = process->ListProcesses()) {
    for (auto& owner : owners) {
      for (const auto& info : *list) {
        if (info.pid == owner.pid) owner.image = info.image_name;
      }
    }
  }
  return owners;
}

// --- probes, each bounded and only to an address the service named ---

doctor::DnsProbe AskDns(const std::string& server, const std::string& name) {
  doctor::DnsProbe probe;
  probe.attempted = true;
  probe.name = name;
  asio::error_code ec;
  // Only a literal IPv4 address is accepted. A host name is refused here, so the probe itself does
  // no name lookup.
  const auto address = asio::ip::make_address_v4(server, ec);
  if (ec) {
    probe.error = "not an IPv4 address";
    return probe;
  }
  std::random_device random;
  const auto id = static_cast<uint16_t>(random());
  const std::string query = doctor::BuildDnsQuery(id, name);
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  // Connecting a UDP socket sends nothing. It fixes the peer, so datagrams from other addresses
  // are not delivered to this socket.
  socket.connect({address, 53}, ec);
  if (!ec) socket.send(asio::buffer(query), 0, ec);
  if (ec) {
    probe.error = ec.message();
    return probe;
  }
  std::array<char, 4096> reply{};
  // Unset means the receive has not completed, which is different from completing with a no-error
  // code. The checks below need both cases.
  std::optional<asio::error_code> result;
  size_t got = 0;
  socket.async_receive(asio::buffer(reply), [&](const asio::error_code& error, size_t n) {
    result = error;
    got = n;
  });
  if (!RunFor(io, socket, kProbeLimit) || !result) {
    probe.error = "no answer within 2 s";
    return probe;
  }
  if (*result) {
    probe.error = result->message();
    return probe;
  }
  const auto code = doctor::ParseDnsReplyCode(id, std::string(reply.data(), got));
  if (!code) {
    probe.error = "the reply does not belong to the query";
    return probe;
  }
  // Any matching reply counts as answered, even one with an error code such as 3 (no such name).
  // The code is passed on for the decision to weigh.
  probe.answered = true;
  probe.rcode = *code;
  return probe;
}

doctor::ConnectResult ConnectTcp(const std::string& host, int port, std::string& error) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) {
    error = ec.message();
    return doctor::ConnectResult::kOtherError;
  }
  std::optional<asio::error_code> result;
  // Tries the resolved endpoints in turn until one connects. The time limit covers the whole
  // series, not each address.
  asio::async_connect(
      socket, endpoints,
      [&](const asio::error_code& e, const asio::ip::tcp::endpoint&) { result = e; });
  if (!RunFor(io, socket, kProbeLimit) || !result) {
    error = "no answer within 2 s";
    return doctor::ConnectResult::kTimedOut;
  }
  if (!*result) return doctor::ConnectResult::kConnected;
  error = result->message();
  // Refusal is kept apart from the other errors because it shows that something at that address
  // replied, while a timeout shows no reply at all.
  return *result == asio::error::connection_refused ? doctor::ConnectResult::kRefused
                                                    : doctor::ConnectResult::kOtherError;
}

// Empty when the bind worked. The socket is closed on return, so the port is held only for the
// moment of the test.
std::string TryBindUdp(int port, bool& denied) {
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  asio::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind({asio::ip::address_v4::any(), static_cast<unsigned short>(port)}, ec);
  denied = ec == asio::error::access_denied;
  return ec ? ec.message() : std::string();
}

// --- certificates ---

doctor::CertificateFacts ReadCertificate(const std::string& role, const std::string& path,
                                         std::time_t now) {
  doctor::CertificateFacts facts;
  facts.role = role;
  facts.path = path;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // An empty file sets the fail bit on text, not on in. It therefore counts as readable and is
  // only found wanting at the PEM step, with parsed left false.
  if (in) text << in.rdbuf();
  facts.readable = static_cast<bool>(in) && !in.bad();
  if (!facts.readable) return facts;
  const std::string pem = text.str();
  // The BIO reads from pem's memory without copying it, so pem must be declared first and outlive
  // it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  // Reads the first certificate in the file; later ones in a chain or bundle are not looked at.
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!cert) return facts;
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> at(ASN1_TIME_set(nullptr, now),
                                                           &ASN1_TIME_free);
  // Turns a certificate time into time_t by its distance from now. Days and seconds share a sign:
  // an expiry 30 days and 1 hour ahead gives 30 and 3600, so now + 2595600; one that passed a day
  // ago gives -1 and 0, so now - 86400.
  auto offset = [&](const ASN1_TIME* when, std::time_t& out) {
    int days = 0;
    int seconds = 0;
    if (!at || ASN1_TIME_diff(&days, &seconds, at.get(), when) != 1) return false;
    out = now + static_cast<std::time_t>(days) * 86400 + seconds;
    return true;
  };
  facts.parsed = offset(X509_get0_notBefore(cert.get()), facts.not_before) &&
                 offset(X509_get0_notAfter(cert.get()), facts.not_after);
  return facts;
}

// An unset variable and an empty one look the same to the caller, which then uses its default.
std::string Env(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): no threads yet
  return value == nullptr ? std::string() : value;
}

// --- the command ---

std::string FirstName(const std::vector<doctor::NrptRule>& rules) {
  // Picks the name for the DNS probe from the service's own rules: ".corp.example" gives
  // "corp.example", while "." becomes empty and is passed over.
  for (const auto& rule : rules) {
    if (!doctor::IsOurs(rule)) continue;
    for (const auto& name : rule.names) {
      std::string host = name;
      if (!host.empty() && host.front() == '.') host.erase(0, 1);
      if (!host.empty()) return host;
    }
  }
  return "localhost";
}

// Gathers facts in dependency order: certificates, then the channel built from them, then the
// service's answers, which supply the addresses for the later probes. Checks are listed in the
// order they are pushed, which differs from the order of gathering.
int RunDoctor(Context& ctx, const std::vector<std::string>& args) {
  int warn_days = kDefaultWarnDays;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--days" && i + 1 < args.size()) {
      (void)ParseInt(args[i + 1], warn_days);  // checked before the run
      // Steps over the value so that it is not itself read as an option.
      ++i;
    } else if (args[i] == "--json") {
      ctx.json = true;
    }
  }
  const std::time_t now = std::time(nullptr);
  std::vector<Check> checks;

  // Certificates first: without a usable client certificate the service cannot be asked.
  std::vector<doctor::CertificateFacts> certificates = {
      ReadCertificate("the CA", ctx.files.ca, now),
      ReadCertificate("the client certificate", ctx.files.cert, now)};
  const std::string cert_dir = Env("BRIM_CERT_DIR").empty() ? "certs" : Env("BRIM_CERT_DIR");
  // This file is optional: when absent it adds no entry, whereas the CA and client files are
  // entered even if missing. The error_code overload keeps a failed lookup from throwing.
  if (std::error_code ec; std::filesystem::exists(cert_dir + "/server.pem", ec)) {
    certificates.push_back(
        ReadCertificate("the service's certificate", cert_dir + "/server.pem", now));
  }
  CredentialTexts texts;
  // A true result means the files did not load. No channel is made then, and AskService reports
  // the missing one. Creating a channel does not wait for a connection, so an unreachable service
  // shows up at the first call.
  if (!LoadCredentials(ctx.files, texts)) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = texts.ca;
    options.pem_cert_chain = texts.cert;
    options.pem_private_key = texts.key;
    ctx.channel = grpc::CreateChannel(ctx.address, grpc::SslCredentials(options));
  }
  const ServiceView view = AskService(ctx);
  checks.push_back({"service", doctor::DecideService({view.api_error, view.diag_error,
                                                      Text(view.status, "version")})});
  checks.push_back({"certificates", doctor::DecideCertificates(certificates, now, warn_days)});

  // Without an answer vpn holds defaults, and its default state would pass for a real one.
  const std::string tunnel_state =
      view.api_error.empty() ? TunnelStateName(view.vpn.vpnstate()) : "unknown";
  doctor::NrptFacts nrpt;
  nrpt.os_version = Text(view.dns, "osVersion");
  nrpt.vpn_server_ip = Text(view.dns, "vpnServerIp");
  nrpt.tunnel_state = tunnel_state;
  ReadRules(kLocalRules, false, nrpt.rules, nrpt.registry_error);
  ReadRules(kPolicyRules, true, nrpt.rules, nrpt.registry_error);
  checks.push_back({"nrpt-policy", doctor::DecideGroupPolicyRules(nrpt)});
  checks.push_back({"nrpt-rules", doctor::DecideLocalRules(nrpt)});

  doctor::TunnelDnsFacts tunnel_dns{tunnel_state, nrpt.vpn_server_ip, {}};
  // With the tunnel down no query is sent and probe.attempted stays false, so the decisions can
  // tell "not asked" from "no answer".
  if (tunnel_state == "Connected" || tunnel_state == "Reconnected") {
    if (!nrpt.vpn_server_ip.empty()) {
      tunnel_dns.probe = AskDns(nrpt.vpn_server_ip, FirstName(nrpt.rules));
    }
  }
  // One query serves two checks: this result is used again for tunnel-dns below.
  checks.push_back(
      {"catch-all", doctor::DecideCatchAll({nrpt.rules, nrpt.vpn_server_ip, tunnel_dns.probe})});

  doctor::LocalResolverFacts resolver;
  resolver.os_version = nrpt.os_version;
  const Json local = view.dns.is_object() && view.dns.contains("localResolver")
                         ? view.dns["localResolver"]
                         : Json(nullptr);
  resolver.state = Number(local, "state", -1);
  // The running server's port, else the one it binds when it starts.
  resolver.port = Number(local, "port", 0);
  if (resolver.port <= 0) resolver.port = Number(local, "listenPort", 53);
  // The range test also protects the narrowing to unsigned short in TryBindUdp, where 70000 would
  // turn into 4464.
  if (resolver.os_version == "7" && resolver.port > 0 && resolver.port < 65536) {
    // Only an idle resolver is tested. A running one holds the port itself, so a bind would fail
    // and say nothing about other programs.
    if (resolver.state == 1) {
      bool denied = false;
      resolver.probed = true;
      resolver.bind_error = TryBindUdp(resolver.port, denied);
      if (denied) resolver.bind_error = "permission denied";
    }
    // Running netstat is left for the cases with something to explain: the resolver is
    // unavailable, or the trial bind failed.
    if (resolver.state == 0 || !resolver.bind_error.empty())
      resolver.owners = UdpOwners(resolver.port);
  }
  checks.push_back({"local-resolver", doctor::DecideLocalResolver(resolver)});

  doctor::RouteFacts routes;
  routes.tunnel_state = tunnel_state;
  routes.tunnel_address = view.vpn.ip();
  routes.remotes.assign(view.vpn.remote().begin(), view.vpn.remote().end());
  routes.error = view.routes_error;
  for (const auto& route : view.routes.routes()) {
    routes.routes.push_back(
        {route.destination(), route.mask(), route.gateway(), route.interface()});
  }
  checks.push_back({"routes", doctor::DecideRoutes(routes)});
  checks.push_back({"tunnel-dns", doctor::DecideTunnelDns(tunnel_dns)});

  const int channel_port = Number(view.status, "managementChannelPort", 0);
  doctor::KnockFacts knock{view.server.server(), view.server.port(), view.portal.address(),
                           doctor::LastReplyCode(view.requests, "/client.UserService/SecurityAuth"),
                           channel_port};
  // Counts as a pass so that the gateway checks do not add failures of their own to the exit code
  // when the control API gave no answer.
  const doctor::Finding unknown{doctor::Verdict::kPass, "not checked: the service did not answer",
                                ""};
  checks.push_back({"knock", view.api_error.empty() ? doctor::DecideKnock(knock) : unknown});
  doctor::ChannelFacts channel;
  channel.server = view.server.server();
  channel.channel_port = channel_port;
  channel.state = Text(view.status, "managementChannel");
  // The channel's state comes from the diagnostics page and the server from the control API, so
  // both must be present. Otherwise probe stays kNotTried.
  if (view.diag_error.empty() && !channel.server.empty() &&
      doctor::ChannelNeedsProbe(channel.state, channel_port)) {
    channel.probe = ConnectTcp(channel.server, channel_port, channel.probe_error);
  }
  checks.push_back({"channel", view.api_error.empty() ? doctor::DecideChannel(channel) : unknown});

  if (ctx.json) {
    ctx.Emit(doctor::RenderJson(checks));  // bytes that are not UTF-8 are replaced there
  } else {
    std::cout << doctor::RenderText(checks);
  }
  return doctor::ExitCode(checks);
}

// needs_channel is false because RunDoctor must still run, and report, when the credentials are
// unusable; it builds its own channel.
BRIMCTL_SUBCOMMAND(Subcommand{
    "doctor",
    "",
    "check name resolution, routes, the gateway and the certificates; PASS, WARN or FAIL each",
    0,
    0,
    RunDoctor,
    "",
    /*needs_channel=*/false,
    {CommandOption{"days", "warn of certificates that expire within this many days (30)", true}},
    [](const std::vector<std::string>& args) {
      // RunDoctor discards ParseInt's result and relies on this check having refused bad values
      // first. Both ends of the range are allowed, so 0 and 3650 pass.
      for (size_t i = 0; i + 1 < args.size(); ++i) {
        int days = 0;
        if (args[i] == "--days" && (!ParseInt(args[i + 1], days) || days < 0 || days > 3650)) {
          std::cerr << "brimctl doctor: --days needs a whole number from 0 to 3650, not \""
                    << args[i + 1] << "\"\n";
          return false;
        }
      }
      return true;
    }});

}  // namespace
}  // namespace brim::ctl
