// `brimctl dns status`: the name-resolution steering as the service's diagnostics listener shows
// it (the control API has no call for it).
#include <httplib.h>

#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/brimctl/command.h"

namespace brim::ctl {
namespace {

// The local resolver's states as the service numbers them.
Json ResolverStateName(int state) {
  // A number outside the known three is returned as the number itself, so the JSON output keeps
  // the value and does not hide it.
  switch (state) {
    case 0:
      return "Unavailable";
    case 1:
      return "Idle";
    case 2:
      return "Running";
    default:
      return state;
  }
}

// Checks the arguments and the listener's address, fetches the page in one GET, then prints it
// either as JSON or as aligned text. --json may stand before or after "status", and it adds to the
// flag already in the context.
int RunDns(Context& ctx, const std::vector<std::string>& args) {
  bool json = ctx.json;
  std::vector<std::string> rest;
  for (const auto& arg : args) {
    if (arg == "--json") {
      json = true;
    } else {
      rest.push_back(arg);
    }
  }
  if (rest.size() != 1 || rest[0] != "status") {
    std::cerr << "brimctl dns: usage: dns status\n";
    return kExitUsage;
  }
  // The last colon separates the port, so a host part that has colons of its own stays whole.
  const auto colon = ctx.diag_address.rfind(':');
  int port = 0;
  if (colon == std::string::npos || !ParseInt(ctx.diag_address.substr(colon + 1), port) ||
      port < 1 || port > 65535) {
    std::cerr << "brimctl: --diag needs HOST:PORT with a port from 1 to 65535, not \""
              << ctx.diag_address << "\"\n";
    return kExitUsage;
  }
  httplib::Client client(ctx.diag_address.substr(0, colon), port);
  client.set_connection_timeout(ctx.timeout_seconds, 0);
  client.set_read_timeout(ctx.timeout_seconds, 0);
  const auto reply = client.Get("/debug/dns");
  // The missing reply is tested first because the status can only be read from a reply that
  // exists; the message below makes the same distinction.
  if (!reply || reply->status != 200) {
    const std::string error =
        "cannot read the diagnostics listener at " + ctx.diag_address + " (" +
        (reply ? "status " + std::to_string(reply->status) : httplib::to_string(reply.error())) +
        ")";
    const std::string hint = "is brimcore running, and is its BRIM_DIAG_PORT this port?";
    std::cerr << "brimctl: " << error << "; " << hint << "\n";
    return ctx.Fail(kExitCannotConnect, error, hint);
  }
  // With exceptions off, bad input yields a discarded value. Arrays and plain values are refused
  // too, since the lookups by name further down need an object.
  auto page = Json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
  if (page.is_discarded() || !page.is_object()) {
    std::cerr << "brimctl: the diagnostics listener answered something that is not JSON\n";
    return ctx.Fail(kExitRpcError, "the diagnostics listener answered something that is not JSON",
                    "--diag names the service's diagnostics listener; is it this address?");
  }
  if (json) {
    // The resolver's state is a number of the service's own meaning: brimctl names it.
    if (page.contains("localResolver") && page["localResolver"].is_object() &&
        page["localResolver"].contains("state") &&
        page["localResolver"]["state"].is_number_integer()) {
      page["localResolver"]["state"] = ResolverStateName(page["localResolver"]["state"].get<int>());
    }
    // The option may have been given after the subcommand and then lives only in the local
    // variable, so the context is updated before it emits.
    ctx.json = true;
    ctx.Emit(page);
    return kExitOk;
  }
  // A missing or non-string field reads as "-", but an empty string stays empty, which is why the
  // gateway line tests for that separately.
  const auto text = [&page](const char* name) {
    return page.contains(name) && page[name].is_string() ? page[name].get<std::string>() : "-";
  };
  std::cout << "mode:           " << text("mode") << " (Windows " << text("osVersion") << ")\n";
  std::cout << "gateway dns:    " << (text("vpnServerIp").empty() ? "-" : text("vpnServerIp"))
            << "\n";
  // value() returns a copy, and binding it to a const reference keeps that copy alive to the end
  // of the function.
  const auto& rules = page.value("rules", nlohmann::json::array());
  std::cout << "rules:          " << rules.size() << "\n";
  for (const auto& rule : rules) {
    std::string names;
    for (const auto& name : rule.value("names", nlohmann::json::array())) {
      if (name.is_string()) names += (names.empty() ? "" : ", ") + name.get<std::string>();
    }
    // An empty server list marks a rule that was prepared before a server was known; a rule
    // without names is shown by its key.
    const std::string servers = rule.value("servers", "");
    std::cout << "  " << (names.empty() ? rule.value("key", "?") : names) << " -> "
              << (servers.empty() ? "(prepared, no server yet)" : servers) << "\n";
  }
  if (page.contains("rulesError")) std::cout << "  (cannot read: " << text("rulesError") << ")\n";
  const auto& local = page.value("localResolver", nlohmann::json::object());
  // The default of 0 makes a page without a resolver section read as "not running"; the port is
  // printed for state 2 alone.
  const int state = local.value("state", 0);
  std::string upstreams;
  for (const auto& server : local.value("upstreams", nlohmann::json::array())) {
    if (server.is_string())
      upstreams += (upstreams.empty() ? "" : ", ") + server.get<std::string>();
  }
  std::cout << "local resolver: "
            << (state == 2 ? "running on 127.0.0.1:" + std::to_string(local.value("port", 0))
                           : "not running")
            << "\n";
  std::cout << "upstreams:      " << (upstreams.empty() ? "-" : upstreams) << "\n";
  return kExitOk;
}

// The command talks to the diagnostics listener over HTTP, so it is registered as needing no
// channel.
BRIMCTL_SUBCOMMAND(Subcommand{"dns", "status",
                              "show name-resolution steering: mode, rules, local resolver", 1, 2,
                              RunDns, "", /*needs_channel=*/false});

}  // namespace
}  // namespace brim::ctl
