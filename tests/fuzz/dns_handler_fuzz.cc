// A datagram sent to the local resolver, through the per-query decision against two sets of
// shared values (virtual address known or not). A local reply is a well-formed response to the
// query; a forward names servers, the gateway only for application names; nothing over the
// message size is ever acted on.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "daemon/service/dns/handler.h"
#include "daemon/service/dns/message.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using brim::dns::Decision;
using brim::dns::QueryContext;
using brim::dns::Verdict;

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

QueryContext Context(const std::string& vpn_server_ip) {
  QueryContext c;
  c.app_domains = std::make_shared<const std::map<std::string, int>>(
      std::map<std::string, int>{{"*.corp.example", 1}, {"intranet.example", 1}, {"*", 1}});
  c.server_address = "gw.corp.example";
  c.vpn_server_ip = vpn_server_ip;
  c.vpn_state = brim::constant::ConnectionState::Connected;
  c.upstream = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"192.0.2.1", "192.0.2.2"});
  return c;
}

void CheckDecision(std::span<const uint8_t> query, const QueryContext& context) {
  const Decision d = brim::dns::decideQuery(query, context);
  if (query.size() > brim::dns::kMessageSize) Check(d.verdict == Verdict::kDrop);
  switch (d.verdict) {
    case Verdict::kDrop:
      break;
    case Verdict::kAnswer: {
      Check(!d.reply.empty() && d.reply.size() <= brim::dns::kMessageSize);
      auto reply = brim::dns::ParseQuery(d.reply);
      Check(reply.has_value());
      Check(reply->response && reply->id == d.id && !reply->questions.empty());
      Check(reply->questions.front().type == d.question.type);
      Check(reply->questions.front().klass == d.question.klass);
      Check(brim::dns::AnswersQuestion(d.reply, d.id, d.question));
      break;
    }
    case Verdict::kForward: {
      Check(!d.servers.empty());
      if (d.to_gateway) {
        Check(d.servers.size() == 1 && d.servers[0] == context.vpn_server_ip &&
              !context.vpn_server_ip.empty());
        Check(d.name != context.server_address);
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brim::fuzz::QuietLogging();
  static const QueryContext with_gateway = Context("10.8.0.1");
  static const QueryContext without_gateway = Context("");
  std::span<const uint8_t> query(data, size);
  CheckDecision(query, with_gateway);
  CheckDecision(query, without_gateway);
  return 0;
}
