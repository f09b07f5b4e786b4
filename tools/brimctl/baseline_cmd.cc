// Subcommand of client.BaselineService: baseline policy | check | repair [rule-id] | watch [n].
#include <unistd.h>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>

#include "daemon/protocol/client/client.grpc.pb.h"
#include "daemon/service/baseline/rule.h"
#include "daemon/service/baseline/rule_store.h"
#include "tools/brimctl/command.h"

namespace brim::ctl {
namespace {

using google::protobuf::Empty;

// Colours only where a person reads them.
std::string paint(const Context& ctx, const std::string& text, const char* code) {
  return ctx.color ? std::string("\033[") + code + "m" + text + "\033[0m" : text;
}

std::string progressBar(size_t done, size_t total) {
  constexpr size_t kWidth = 24;
  // An empty total counts as complete, which also avoids dividing by zero. Otherwise the division
  // rounds down: 3 of 10 gives 3 * 24 / 10 = 7 marks and 17 dashes.
  size_t filled = total == 0 ? kWidth : done * kWidth / total;
  return "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] " +
         std::to_string(done) + "/" + std::to_string(total);
}

// An answer as one flat object: the item's fields and the check's state.
Json resultJson(const ::client::BaselineItemCheckResponse& r) {
  Json out = ToJson(r.baselineitem());
  out["state"] = ToJson(r)["state"];
  return out;
}

void printResult(const Context& ctx, const ::client::BaselineItemCheckResponse& r) {
  const auto& item = r.baselineitem();
  if (ctx.json) {
    ctx.Emit(resultJson(r));
    return;
  }
  std::cout << (r.state() == ::client::Pass ? paint(ctx, "PASS", "32") : paint(ctx, "FAIL", "31"))
            << "  " << item.name() << " (" << item.rule_id() << ")";
  if (r.state() != ::client::Pass && item.repair() != 0) std::cout << "  [repair offered]";
  if (r.state() != ::client::Pass && !item.repair_link().empty()) {
    std::cout << "  " << item.repair_link();
  }
  std::cout << std::endl;
}

// Counts of finished items. `repairable` is a part of `failed`, not a third group beside it.
struct Tally {
  int passed = 0;
  int failed = 0;
  int repairable = 0;
};

// Progress goes to standard error, redrawn in place on a terminal and left out elsewhere, so
// standard output holds only the results.
void showProgress(const Context& ctx, const std::string& line) {
  if (!ctx.terminal || ctx.json) return;
  // Back to the first column, then erase to the end of the line, so a shorter text leaves no tail
  // of the longer one before it.
  std::cerr << "\r\033[K" << line << std::flush;
}

// Needed before anything goes to standard output: on a terminal both streams share the line, and a
// result would otherwise be appended to the progress text.
void clearProgress(const Context& ctx) {
  if (ctx.terminal && !ctx.json) std::cerr << "\r\033[K" << std::flush;
}

// Reads a check or repair stream to the end, then a summary line; exit 1 when an item failed.
int followChecks(const Context& ctx,
                 grpc::ClientReader<::client::BaselineItemCheckResponse>& reader, size_t total) {
  ::client::BaselineItemCheckResponse r;
  size_t done = 0;
  Tally tally;
  while (reader.Read(&r)) {
    if (r.state() == ::client::Checking) {
      showProgress(ctx, (total > 0 ? progressBar(done, total) + " " : std::string()) + "checking " +
                            r.baselineitem().name());
      continue;
    }
    ++done;
    clearProgress(ctx);
    if (r.state() == ::client::Pass) {
      ++tally.passed;
    } else {
      ++tally.failed;
      tally.repairable += r.baselineitem().repair() != 0 ? 1 : 0;
    }
    printResult(ctx, r);
  }
  clearProgress(ctx);
  grpc::Status status = reader.Finish();
  if (!status.ok()) return ctx.Failure(status);
  if (ctx.json) {
    const Json summary = {
        {"summary",
         {{"passed", tally.passed}, {"failed", tally.failed}, {"repairable", tally.repairable}}}};
    if (tally.failed == 0) {
      ctx.Emit(summary);
      return kExitOk;
    }
    return ctx.Fail(kExitFailedCode,
                    std::to_string(tally.failed) +
                        (tally.failed == 1 ? " baseline item failed" : " baseline items failed"),
                    tally.repairable > 0 ? "`brimctl baseline repair` repairs the items that "
                                           "offer a repair"
                                         : "none offers a repair: the items' repair links say "
                                           "what to change",
                    summary);
  }
  std::cout << paint(ctx, std::to_string(tally.passed) + " passed", "32") << ", "
            << paint(ctx, std::to_string(tally.failed) + " failed", tally.failed ? "31" : "0")
            << ", " << tally.repairable << " repairable" << std::endl;
  return tally.failed > 0 ? kExitFailedCode : kExitOk;
}

// The policy as an aligned table; the last check's result per item.
void printPolicy(const Context& ctx, const ::client::BaselinePolicy& policy) {
  // Starts at the length of the headings RULE and NAME, so short values cannot make a column
  // narrower than its title. Two more are added as the gap: a longest id of 12 gives a column of
  // 14.
  size_t rule = 4;
  size_t name = 4;
  for (const auto& item : policy.items()) {
    rule = std::max(rule, item.rule_id().size());
    name = std::max(name, item.name().size());
  }
  // std::left stays set on the stream and so holds for the rows below, while setw applies to the
  // next item only and has to be repeated.
  std::cout << std::left << std::setw(static_cast<int>(rule + 2)) << "RULE"
            << std::setw(static_cast<int>(name + 2)) << "NAME" << std::setw(8) << "RESULT"
            << "REPAIR\n";
  for (const auto& item : policy.items()) {
    // The result is padded by hand because setw would count the colour escapes as visible
    // characters. "pass" or "fail" plus four blanks makes the 8 of the RESULT heading.
    std::cout << std::setw(static_cast<int>(rule + 2)) << item.rule_id()
              << std::setw(static_cast<int>(name + 2)) << item.name()
              << (item.result() ? paint(ctx, "pass", "32") + "    "
                                : paint(ctx, "fail", "31") + "    ")
              << (item.repair() != 0 ? "yes" : "-") << "\n";
  }
}

// This build's rule set, the one built into brimcore by the same build, by rule id (of two
// rules with one id the later, as the service keeps it). Empty when it cannot be read.
std::map<std::string, baseline::Rule> builtinRules() {
  std::map<std::string, baseline::Rule> rules;
  auto text =
      baseline::Decrypt(baseline::BuiltinRuleSetCipherText(), baseline::BuiltinRuleSetKey());
  if (!text) return rules;
  for (auto& rule : baseline::ParseSingleRuleContent(*text)) {
    std::string id = rule.Id;
    rules[id] = std::move(rule);
  }
  return rules;
}

// What repairing every item would run: each failed item that offers a repair, with the repair
// scripts of its rule and the systems each is for (the service runs the first for this device).
void listRepairs(const ::client::BaselinePolicy& policy,
                 const std::map<std::string, baseline::Rule>& rules) {
  std::cerr << "Repairing runs these scripts on this machine, with the service's rights:\n";
  for (const auto& item : policy.items()) {
    if (item.result() || item.repair() == 0) continue;
    std::cerr << "  " << item.name() << " (" << item.rule_id() << ")\n";
    auto rule = rules.find(item.rule_id());
    if (rule == rules.end()) {
      std::cerr << "    no rule with this id in this build's rule set: nothing is run\n";
    } else if (!rule->second.Repair || rule->second.Repair->empty()) {
      std::cerr << "    the rule holds no repair script: nothing is run\n";
    } else {
      for (const auto& repair : *rule->second.Repair) {
        std::string systems;
        for (const auto& token : repair.Os) systems += (systems.empty() ? "" : " ") + token;
        std::cerr << "    [" << systems << "] " << repair.Script << "\n";
      }
    }
  }
}

// Repairing every item changes the machine: a person confirms it, a script says --yes.
bool confirmRepairAll() {
  // Without a terminal on standard input, piped text must not be taken for an answer, so this
  // refuses and names the flag instead of reading.
  if (::isatty(STDIN_FILENO) != 1) {
    std::cerr << "brimctl baseline repair: repairing every failed item changes this machine; "
                 "add --yes to do it without asking\n";
    return false;
  }
  std::cerr << "Repair every failed baseline item on this machine? [y/N] " << std::flush;
  std::string answer;
  // End of input counts as no, and so does a bare Enter, which leaves the answer empty.
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

int run(Context& ctx, const std::vector<std::string>& raw_args) {
  std::vector<std::string> args = raw_args;
  const bool yes = TakeFlag(args, "--yes");
  if (args.empty()) return kExitUsage;
  auto stub = ::client::BaselineService::NewStub(ctx.channel);
  const std::string& what = args[0];
  if (what == "policy" && args.size() == 1) {
    ::client::BaselinePolicy policy;
    auto call = ctx.Call();
    const grpc::Status status = stub->GetBaselinePolicy(call.get(), Empty(), &policy);
    if (!status.ok() || ctx.json) return ctx.Reply(status, policy);
    if (policy.items_size() == 0) {
      std::cout << "no baseline policy received (the gateway sends it at login)\n";
      return kExitOk;
    }
    printPolicy(ctx, policy);
    return kExitOk;
  }
  if (what == "check" && args.size() == 1) {
    ::client::BaselinePolicy policy;
    auto call = ctx.Call();
    grpc::Status status = stub->GetBaselinePolicy(call.get(), Empty(), &policy);
    if (!status.ok()) return ctx.Failure(status);
    if (policy.items_size() == 0) {
      std::cerr << "brimctl: no baseline policy received; the gateway sends it at login "
                   "(`brimctl status` shows the session)\n";
      return ctx.Fail(kExitFailedCode, "no baseline policy received",
                      "the gateway sends it at login; `brimctl status` shows the session");
    }
    // A full check takes about a second plus the script time per item: no deadline.
    grpc::ClientContext stream_ctx;
    auto reader = stub->StartBaselineCheck(&stream_ctx, Empty());
    return followChecks(ctx, *reader, static_cast<size_t>(policy.items_size()));
  }
  if (what == "repair" && args.size() == 1) {
    ::client::BaselinePolicy policy;
    auto call = ctx.Call();
    grpc::Status status = stub->GetBaselinePolicy(call.get(), Empty(), &policy);
    if (!status.ok()) return ctx.Failure(status);
    const bool any =
        std::any_of(policy.items().begin(), policy.items().end(),
                    [](const auto& item) { return !item.result() && item.repair() != 0; });
    if (!any) {
      std::cerr << "brimctl: no failed baseline item offers a repair (`brimctl baseline check` "
                   "checks them again)\n";
      ctx.Emit({{"summary", {{"passed", 0}, {"failed", 0}, {"repairable", 0}}}});
      return kExitOk;
    }
    listRepairs(policy, builtinRules());
    if (!yes && !confirmRepairAll()) {
      return ctx.Fail(kExitFailedCode, "repairing every failed item changes this machine",
                      "add --yes to repair without asking");
    }
    grpc::ClientContext stream_ctx;
    auto reader = stub->RepairBaseline(&stream_ctx, Empty());
    return followChecks(ctx, *reader, 0);
  }
  if (what == "repair" && args.size() == 2) {
    ::client::BaselineItemRepairRequest request;
    request.set_rule_id(args[1]);
    ::client::BaselineItemCheckResponse answer;
    grpc::ClientContext call;
    grpc::Status status = stub->RepairSingleBaselineItem(&call, request, &answer);
    if (!status.ok()) return ctx.Failure(status);
    if (ctx.json && answer.state() != ::client::Pass) {
      return ctx.Fail(kExitFailedCode, "the item still fails after the repair",
                      answer.baselineitem().repair_link().empty()
                          ? "the service log tells what the repair did"
                          : "its repair link says what to change",
                      resultJson(answer));
    }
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
        ctx.Emit({{"stream", "baselineCount"}, {"count", count.count()}});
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

// `run` is local to this file, so this entry is what hands it to the rest of the program.
BRIMCTL_SUBCOMMAND(Subcommand{
    "baseline",
    "policy|check|repair [rule-id]|watch [max-messages]",
    "show, check, repair or follow the compliance baseline",
    1,
    2,
    run,
    "",
    true,
    {{"yes", "with `repair`: do not ask before repairing every item", false}}});

}  // namespace
}  // namespace brim::ctl
