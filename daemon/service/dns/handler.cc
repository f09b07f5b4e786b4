/*
 * Decides what one DNS query gets, without touching a socket. decideQuery tries the cases in a
 * fixed order: reverse lookups, localhost, published applications, then everything else, and the
 * first that fits settles the outcome. A Decision starts as kDrop, so an early return that sets no
 * verdict sends nothing back. Log lines are collected as notes for the caller to write, which
 * keeps the decision itself free of logging.
 */
#include "daemon/service/dns/handler.h"
#include "daemon/service/common/utils/utils.h"

#include <string>
#include <string_view>
#include <vector>

#include "daemon/service/state/state.h"

namespace brim::dns {
namespace {

using constant::ConnectionState;
using logger::Level;

constexpr uint32_t kLocalhostTtl = 3600;

bool EndsWith(std::string_view text, std::string_view suffix) {
  // The length test must come first: with a shorter `text` the subtraction would wrap around and
  // `compare` would throw.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

const std::vector<std::string>& DefaultUpstreamServers() {
  static const std::vector<std::string> servers = {"180.76.76.76", "8.8.8.8"};
  return servers;
}

bool isApp(const std::string& name, const std::map<std::string, int>& app_domains,
           const std::string& server_address, std::vector<Note>& notes) {
  // Tested before the entries, so a wildcard that also covers the gateway's name cannot claim it.
  if (name == server_address) {
    notes.push_back({Level::kInfo, "local dns收到了portal的dns解析请求,响应不是4层应用。"});
    return false;
  }
  if (app_domains.count(name) > 0) {
    notes.push_back({Level::kInfo, "请求的是4层域名类型应用：" + name});
    return true;
  }
  // Every wildcard entry is looked at, so each match is logged.
  bool matched = false;
  for (const auto& [entry, unused] : app_domains) {
    if (entry.size() < 2 || entry.compare(0, 2, "*.") != 0) continue;
    if (EndsWith(name, std::string_view(entry).substr(2))) {
      notes.push_back({Level::kInfo, "请求的是4层域名类型应用：" + entry});
      matched = true;
    }
  }
  return matched;
}

bool isApp(const std::string& name) {
  std::vector<Note> notes;
  // Holding the shared pointer keeps this map alive during the match, even if the shared value is
  // replaced meanwhile.
  auto apps = state::AppDomains.Value();
  static const std::map<std::string, int> kNone;
  bool result = isApp(name, apps ? *apps : kNone, state::ServerAddress.Get(), notes);
  for (const auto& note : notes) logger::Log(note.level, note.text);
  return result;
}

Decision decideQuery(std::span<const uint8_t> query, const QueryContext& context) {
  Decision decision;
  auto scan = ScanMessage(query);
  // Not a message, or a response sent to us: no query to answer.
  if (!scan || scan->response) return decision;
  decision.id = scan->id;
  if (scan->question_count == 0) {
    decision.notes.push_back({Level::kError, "要解析的域名为空。"});
    return decision;
  }
  const auto wire = scan->name_wire();
  // The name's bytes are copied because the decision outlives the buffer behind `query`: a
  // forwarded query's decision is kept until a reply comes, while the resolver reads further
  // datagrams into that buffer.
  decision.question = Question{NameText(wire), scan->type, scan->klass,
                               std::vector<uint8_t>(wire.begin(), wire.end())};
  std::string name = decision.question.name;
  // Application entries and the gateway's name are compared without the final dot, so
  // "app.example.com." becomes "app.example.com". `question.name` keeps the untrimmed text.
  if (!name.empty() && name.back() == '.') name.pop_back();
  decision.name = name;
  // The second scan serves only the log line; the decision goes on with the first question alone.
  if (scan->question_count > 1) {
    std::vector<Question> all;
    (void)ScanMessage(query, &all);
    decision.notes.push_back({Level::kError, "dns请求的域名为多个：" + FormatQuestions(all)});
  }

  // Reverse lookups are answered here with a name error and never forwarded, whatever the tunnel's
  // state. If no reply could be built, the query is dropped.
  if (decision.question.type == kTypePTR) {
    decision.notes.push_back({Level::kWarn, "收到了逆向解析请求：" + name});
    decision.reply = BuildEmptyReply(query, kRcodeNameError);
    decision.verdict = decision.reply.empty() ? Verdict::kDrop : Verdict::kAnswer;
    return decision;
  }
  if (name == "localhost") {
    decision.notes.push_back({Level::kWarn, "收到了localhost的域名解析请求：" + name});
    decision.reply = BuildAddressReply(query, "127.0.0.1", kLocalhostTtl);
    decision.verdict = decision.reply.empty() ? Verdict::kDrop : Verdict::kAnswer;
    return decision;
  }

  // Only noted: the query is still decided below, so ordinary names keep resolving while the
  // tunnel is down.
  if (context.vpn_state != ConnectionState::Connected &&
      context.vpn_state != ConnectionState::Reconnected) {
    decision.notes.push_back({Level::kError, "隧道未启动，但收到了发给local dns服务的请求"});
  }
  static const std::map<std::string, int> kNone;
  const auto& apps = context.app_domains ? *context.app_domains : kNone;
  if (isApp(name, apps, context.server_address, decision.notes)) {
    // The verdict is still kDrop here, so an application's name is not passed to the machine's own
    // servers while the gateway's address is unknown.
    if (context.vpn_server_ip.empty()) {
      decision.notes.push_back({Level::kError, "隧道状态为已启动，但是未获取到vpn服务端虚ip。"});
      return decision;
    }
    decision.verdict = Verdict::kForward;
    // Marks the exchange so that the resolver logs its failed attempts; those to other servers
    // fail without a log line.
    decision.to_gateway = true;
    decision.servers = {context.vpn_server_ip};
    return decision;
  }
  // A null list and an empty one are treated alike. The chosen list is copied, so a later change
  // of the machine's servers does not affect a query already on its way.
  if (context.upstream && !context.upstream->empty()) {
    decision.servers = *context.upstream;
  } else {
    decision.servers =
        context.default_servers != nullptr ? *context.default_servers : DefaultUpstreamServers();
    decision.notes.push_back({Level::kWarn, "dns而配置为空，设置默认的dns服务器地址为：" +
                                                utils::JoinBracketed(decision.servers)});
  }
  decision.verdict = Verdict::kForward;
  return decision;
}

}  // namespace brim::dns
