// The resolver's per-query decision, apart from the sockets: what a query gets is a function of
// its bytes and the shared values read when it arrives.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "daemon/constant/constant.h"
#include "daemon/logger/logger.h"
#include "daemon/service/dns/message.h"

namespace brim::dns {

// One log entry the decision asks for; the caller writes them in order.
struct Note {
  logger::Level level = logger::Level::kInfo;
  std::string text;
};

// The shared values a query is decided against, read once per query.
struct QueryContext {
  std::shared_ptr<const std::map<std::string, int>> app_domains;
  std::string server_address;  // the gateway's own name, never tunnelled
  std::string vpn_server_ip;   // the gateway's virtual address; empty until the tunnel reports it
  constant::ConnectionState vpn_state = constant::ConnectionState::Disconnected;
  std::shared_ptr<const std::vector<std::string>> upstream;  // the machine's DNS servers
  // Tried when `upstream` is empty; nullptr means DefaultUpstreamServers().
  const std::vector<std::string>* default_servers = nullptr;
};

enum class Verdict {
  kDrop,     // nothing is sent back
  kAnswer,   // `reply` goes back to the asker
  kForward,  // the query goes to `servers` in order; the first reply goes back unchanged
};

struct Decision {
  Verdict verdict = Verdict::kDrop;
  std::vector<uint8_t> reply;        // kAnswer
  std::vector<std::string> servers;  // kForward: IPv4 address texts, tried in order
  bool to_gateway = false;           // kForward: the one server is the gateway's virtual address
  std::string name;                  // the first question's name without its trailing dot
  Question question;                 // the first question, which an upstream reply must repeat
  uint16_t id = 0;                   // the query's id, which an upstream reply must repeat
  std::vector<Note> notes;
};

// Tried in this order when the machine's DNS servers are not known.
const std::vector<std::string>& DefaultUpstreamServers();

// Whether `name` belongs to a published application: never the gateway's own name; an exact
// entry; or any wildcard entry "*.suffix" whose suffix ends the name. Case-sensitive.
bool isApp(const std::string& name, const std::map<std::string, int>& app_domains,
           const std::string& server_address, std::vector<Note>& notes);

// The same against the current shared values, logging as it goes.
bool isApp(const std::string& name);

// What `query` gets. Never throws; bytes that are no query are dropped.
Decision decideQuery(std::span<const uint8_t> query, const QueryContext& context);

}  // namespace brim::dns
