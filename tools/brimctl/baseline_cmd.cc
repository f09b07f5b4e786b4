// Subcommand of client.BaselineService: baseline policy | check | repair [rule-id] | watch [n].
#include <iostream>
#include <string>

#include "daemon/protocol/client/client.grpc.pb.h"
#include "tools/brimctl/command.h"

namespace brim::ctl {
namespace {

using google::protobuf::Empty;

std::string stateName(::client::BaselineCheckState state) {
  switch (state) {
    case ::client::Checking:
      return "Checking";
    case ::client::Pass:
      return "Pass";
    case ::client::Failed:
      return "Failed";
    case ::client::Waiting:
      return "Waiting";
    default:
      return std::to_string(static_cast<int>(state));
  }
}

std::string progressBar(size_t done, size_t total) {
  constexpr size_t kWidth = 24;
  size_t filled = total == 0 ? kWidth : done * kWidth / total;
  return "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] " +
         std::to_string(done) + "/" + std::to_string(total);
}

void printResult(const Context& ctx, const ::client::BaselineItemCheckResponse& r) {
  const auto& item = r.baselineitem();
  if (ctx.json) {
    std::cout << "{\"rule_id\":" << JsonText(item.rule_id())
              << ",\"name\":" << JsonText(item.name())
              << ",\"state\":" << JsonText(stateName(r.state()))
              << ",\"result\":" << (item.result() ? "true" : "false") << "}" << std::endl;
    return;
  }
  std::cout << (r.state() == ::client::Pass ? "PASS  " : "FAIL  ") << item.name() << " ("
            << item.rule_id() << ")";
  if (r.state() != ::client::Pass && item.repair() != 0) std::cout << "  [repair offered]";
  if (r.state() != ::client::Pass && !item.repair_link().empty()) {
    std::cout << "  " << item.repair_link();
  }
  std::cout << std::endl;
}

// Reads a check or repair stream to the end; exit 1 when an item failed.
int followChecks(const Context& ctx,
                 grpc::ClientReader<::client::BaselineItemCheckResponse>& reader, size_t total,
                 bool progress) {
  ::client::BaselineItemCheckResponse r;
  size_t done = 0;
  bool any_failed = false;
  while (reader.Read(&r)) {
    if (r.state() == ::client::Checking) {
      if (progress && !ctx.json) {
        std::cout << progressBar(done, total) << " checking " << r.baselineitem().name()
                  << std::endl;
      }
      continue;
    }
    ++done;
    any_failed = any_failed || r.state() != ::client::Pass;
    printResult(ctx, r);
  }
  grpc::Status status = reader.Finish();
  if (!status.ok()) return ctx.Failure(status);
  if (progress && !ctx.json) std::cout << progressBar(done, total) << " done" << std::endl;
  return any_failed ? kExitFailedCode : kExitOk;
}

int run(Context& ctx, const std::vector<std::string>& args) {
  auto stub = ::client::BaselineService::NewStub(ctx.channel);
  const std::string& what = args[0];
  if (what == "policy" && args.size() == 1) {
    ::client::BaselinePolicy policy;
    auto call = ctx.Call();
    return ctx.Reply(stub->GetBaselinePolicy(call.get(), Empty(), &policy), policy);
  }
  if (what == "check" && args.size() == 1) {
    ::client::BaselinePolicy policy;
    auto call = ctx.Call();
    grpc::Status status = stub->GetBaselinePolicy(call.get(), Empty(), &policy);
    if (!status.ok()) return ctx.Failure(status);
    // A full check takes about a second plus the script time per item: no deadline.
    grpc::ClientContext stream_ctx;
    auto reader = stub->StartBaselineCheck(&stream_ctx, Empty());
    return followChecks(ctx, *reader, static_cast<size_t>(policy.items_size()), true);
  }
  if (what == "repair" && args.size() == 1) {
    grpc::ClientContext stream_ctx;
    auto reader = stub->RepairBaseline(&stream_ctx, Empty());
    return followChecks(ctx, *reader, 0, false);
  }
  if (what == "repair" && args.size() == 2) {
    ::client::BaselineItemRepairRequest request;
    request.set_rule_id(args[1]);
    ::client::BaselineItemCheckResponse answer;
    grpc::ClientContext call;
    grpc::Status status = stub->RepairSingleBaselineItem(&call, request, &answer);
    if (!status.ok()) return ctx.Failure(status);
    printResult(ctx, answer);
    return answer.state() == ::client::Pass ? kExitOk : kExitFailedCode;
  }
  if (what == "watch") {
    int max = 0;
    if (args.size() == 2 && (!ParseInt(args[1], max) || max < 0)) return kExitUsage;
    grpc::ClientContext stream_ctx;
    auto reader = stub->GetBaselineCountStream(&stream_ctx, Empty());
    ::client::BaselineCount count;
    int printed = 0;
    while (reader->Read(&count)) {
      if (ctx.json) {
        std::cout << "{\"count\":" << count.count() << "}" << std::endl;
      } else {
        std::cout << "baseline items: " << count.count() << std::endl;
      }
      if (max > 0 && ++printed >= max) {
        stream_ctx.TryCancel();
        break;
      }
    }
    grpc::Status status = reader->Finish();
    if (!status.ok() && !(max > 0 && printed >= max)) return ctx.Failure(status);
    return kExitOk;
  }
  std::cerr << "usage: brimctl baseline policy | check | repair [rule-id] | watch [max-messages]\n";
  return kExitUsage;
}

BRIMCTL_SUBCOMMAND(Subcommand{"baseline", "policy|check|repair [rule-id]|watch [max-messages]",
                              "show, check, repair or follow the compliance baseline", 1, 2, run});

}  // namespace
}  // namespace brim::ctl
