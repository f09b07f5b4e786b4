#include "daemon/service/client/service/baseline_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "daemon/lib/machineid/machineid.h"
#include "daemon/service/baseline/engine.h"
#include "daemon/service/baseline/rule_store.h"
#include "daemon/service/state/state.h"
#include "platform/fake/fake_host.h"
#include "platform/posix/posix_backends.h"
#include "tests/support/command_run.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_pki.h"

namespace brim::service {
namespace {

using std::chrono::seconds;

class BaselineServiceTest : public ::testing::Test {
 protected:
  BaselineServiceTest() : scoped_(fakes_.host()) {}

  void SetUp() override {
    // "probe" prints whatever the repair last wrote; "repair" fixes it.
    fakes_.process.SetHandler(
        [this](const platform::Command& cmd) -> Result<platform::ProcessOutput> {
          if (cmd.args != std::vector<std::string>{"/c"} || !cmd.raw_tail) {
            return MakeError("unexpected");
          }
          const std::string& script = *cmd.raw_tail;
          scripts_++;
          if (script == "repair") {
            repairs_++;
            repaired_ = true;
            return platform::ProcessOutput{0, "", "", false};
          }
          if (script == "probe") {
            return platform::ProcessOutput{0, repaired_ ? "fixed" : "broken", "", false};
          }
          if (script == "always") return platform::ProcessOutput{0, "fixed", "", false};
          return MakeError("unknown script");
        });
    engine_.Rules().PublishRules({rule("PROBE", "probe"), rule("ALWAYS", "always")});

    ca_ = testsupport::MakeCa("baseline test CA");
    auto server_pem =
        testsupport::IssueCert(ca_, {"server", {"localhost"}, {"127.0.0.1"}, true, false});
    client_pem_ = testsupport::IssueCert(ca_, {"client", {}, {}, false, true});
    const auto& client_pem = client_pem_;
    grpc::SslServerCredentialsOptions options(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = ca_.cert;
    options.pem_key_cert_pairs.push_back({server_pem.key, server_pem.cert});
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    port_ = port;
    ASSERT_TRUE(server_);
    grpc::SslCredentialsOptions client_options;
    client_options.pem_root_certs = ca_.cert;
    client_options.pem_private_key = client_pem.key;
    client_options.pem_cert_chain = client_pem.cert;
    stub_ = ::client::BaselineService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::SslCredentials(client_options)));
  }

  void TearDown() override {
    server_->Shutdown(std::chrono::system_clock::now() + seconds(2));
    state::BaselineItems.Set({});
  }

  // The tokens name one system: they match only through the service's own device match.
  static baseline::Rule rule(const std::string& id, const std::string& script) {
    baseline::Rule r;
    r.Id = id;
    r.Name = id;
    // The probe passes when the script's output equals "fixed".
    r.Inspection = std::vector<baseline::Inspection>{
        {{"windows_10_64"}, baseline::Match{script, "fixed", "="}, std::nullopt}};
    r.Repair = std::vector<baseline::Repair>{{{"windows_10_64"}, "repair"}};
    return r;
  }
  static model::Item item(const std::string& name, const std::string& rule_id, int64_t repair,
                          bool result = false) {
    model::Item it;
    it.Name = name;
    it.RuleId = rule_id;
    it.Repair = repair;
    it.Result = result;
    // A recognisable parameter, which the full check test expects to find in each streamed
    // message.
    it.Param = {"p"};
    return it;
  }
  // The deadline turns a hung call into a failed one. A context serves a single call, so each call
  // needs a new one.
  std::unique_ptr<grpc::ClientContext> context(int secs = 10) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + seconds(secs));
    return ctx;
  }
  // Finish() comes after the reads because it gives the final status only once the stream has been
  // drained.
  std::vector<::client::BaselineItemCheckResponse> readAll(
      grpc::ClientReader<::client::BaselineItemCheckResponse>& reader, grpc::Status* status) {
    std::vector<::client::BaselineItemCheckResponse> out;
    ::client::BaselineItemCheckResponse r;
    while (reader.Read(&r)) out.push_back(r);
    *status = reader.Finish();
    return out;
  }

  // Waits until each stream observes (the server says so with its first metadata), then shows
  // them one tick of -1.
  static void waitSubscribed(
      const std::vector<grpc::ClientReader<::client::BaselineCount>*>& readers) {
    for (auto* reader : readers) reader->WaitForInitialMetadata();
    state::BaselineItemCount.Update(-1);
    for (auto* reader : readers) {
      ::client::BaselineCount count;
      ASSERT_TRUE(reader->Read(&count));
      EXPECT_EQ(count.count(), -1);
    }
  }
  // The next value that is not a subscription tick.
  static std::optional<int> nextValue(grpc::ClientReader<::client::BaselineCount>& reader) {
    ::client::BaselineCount count;
    while (reader.Read(&count)) {
      if (count.count() != -1) return count.count();
    }
    return std::nullopt;
  }

  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_;
  // Runs the command-line client against this server; its standard output and exit status.
#ifdef BRIMCTL_PATH
  std::pair<std::string, int> brimctl(const std::string& args) const {
    std::string dir = testsupport::MakeTempDir("brimctl-baseline");
    testsupport::WriteText(dir + "/ca.pem", ca_.cert);
    testsupport::WriteText(dir + "/client.pem", client_pem_.cert);
    testsupport::WriteText(dir + "/client.key", client_pem_.key);
    std::string cmd = std::string(BRIMCTL_PATH) + " --addr 127.0.0.1:" + std::to_string(port_) +
                      " --ca " + dir + "/ca.pem --cert " + dir + "/client.pem --key " + dir +
                      "/client.key " + args + " 2>&1";
    auto run = testsupport::RunCommand(cmd);
    return {run.out, run.exit_code};
  }
#endif

  testsupport::Pem ca_;
  testsupport::Pem client_pem_;
  int port_ = 0;
  tasks::TaskGroup tasks_;  // outlives the service and server: a running repair ends its call
  std::atomic<int> reports_{0};
  std::atomic<bool> report_pass_{false};
  Diagnostics records_;  // outlives the service
  // The report to the gateway is recorded here, with whether every item had passed by then.
  // The device is 64-bit Windows 10.
  // The 1 s pause before each item's check passes at once, unless a test holds it on the
  // manual clock.
  class PauseClock final : public timing::Clock {
   public:
    std::chrono::steady_clock::time_point Now() override { return clock().Now(); }
    bool Sleep(std::chrono::milliseconds duration, const std::stop_token& stop) override {
      return clock().Sleep(duration, stop);
    }
    Result<timing::Timer> After(std::chrono::milliseconds delay,
                                std::function<void()> callback) override {
      return clock().After(delay, std::move(callback));
    }
    void Hold() { held_ = true; }
    testsupport::ManualClock manual;

   private:
    timing::Clock& clock() { return held_ ? static_cast<timing::Clock&>(manual) : instant_; }
    std::atomic<bool> held_{false};
    testsupport::InstantClock instant_;
  };
  PauseClock clock_;
  // The rules and patterns of this test's own, as a service core owns them.
  baseline::Engine engine_;
  BaselineService service_{records_, tasks_.AsSpawner(), clock_,
                           [this] {
                             reports_++;
                             bool pass = true;
                             for (const auto& item : state::BaselineItems.Get()) {
                               pass = pass && item.Result;
                             }
                             report_pass_ = pass;
                           },
                           engine_.Options({.matches = [](const std::string& token) {
                             return machineid::MatchOperatingSystemWith(token, "10", "64");
                           }})};
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<::client::BaselineService::Stub> stub_;
  std::atomic<int> repairs_{0};
  std::atomic<int> scripts_{0};
  std::atomic<bool> repaired_{false};
};

// The stored results start out opposite to what the checks will find: "first" goes from false to
// true and "second" from true to false. A result that was merely copied through would therefore be
// noticed.
TEST_F(BaselineServiceTest, FullCheckStreamsTwoMessagesPerItemInOrderThenReports) {
  state::BaselineItems.Set({item("first", "ALWAYS", 0, false), item("second", "PROBE", 1, true)});
  auto ctx = context();
  auto reader = stub_->StartBaselineCheck(ctx.get(), google::protobuf::Empty());
  grpc::Status status;
  auto got = readAll(*reader, &status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(got.size(), 4u);
  struct Want {
    std::string name;
    ::client::BaselineCheckState state;
    bool result;
  };
  // Two items with two messages each make four. The Checking message carries the result from
  // before the check, and the second message the new one.
  const std::vector<Want> want = {{"first", ::client::Checking, false},
                                  {"first", ::client::Pass, true},
                                  {"second", ::client::Checking, true},  // the previous result
                                  {"second", ::client::Failed, false}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].baselineitem().name(), want[i].name);
    EXPECT_EQ(got[i].state(), want[i].state);
    EXPECT_EQ(got[i].baselineitem().result(), want[i].result);
    EXPECT_EQ(got[i].baselineitem().param(0), "p");
  }
  // The one report comes after both checks, and "second" failed, so the recorded pass is false.
  EXPECT_EQ(reports_.load(), 1);
  EXPECT_FALSE(report_pass_.load());

  // The results stay in the list for later calls.
  ::client::BaselinePolicy policy;
  auto pctx = context();
  ASSERT_TRUE(stub_->GetBaselinePolicy(pctx.get(), google::protobuf::Empty(), &policy).ok());
  ASSERT_EQ(policy.items_size(), 2);
  EXPECT_TRUE(policy.items(0).result());
  EXPECT_FALSE(policy.items(1).result());
  EXPECT_EQ(policy.items(1).rule_id(), "PROBE");
  EXPECT_EQ(policy.items(1).repair(), 1);
}

// With no items the stream ends at once with an OK status, yet the report is still made.
TEST_F(BaselineServiceTest, EmptyListSendsNothingAndReportsPass) {
  auto ctx = context();
  auto reader = stub_->StartBaselineCheck(ctx.get(), google::protobuf::Empty());
  grpc::Status status;
  EXPECT_TRUE(readAll(*reader, &status).empty());
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(reports_.load(), 1);
  EXPECT_TRUE(report_pass_.load());
  ::client::BaselinePolicy policy;
  auto pctx = context();
  ASSERT_TRUE(stub_->GetBaselinePolicy(pctx.get(), google::protobuf::Empty(), &policy).ok());
  EXPECT_EQ(policy.items_size(), 0);
}

TEST_F(BaselineServiceTest, RepairAllRepairsOnlyFailedRepairableItems) {
  // Only the third item meets both conditions: the first has failed but offers no repair, and the
  // second offers one but has already passed.
  state::BaselineItems.Set({item("no repair", "PROBE", 0), item("passed", "ALWAYS", 1, true),
                            item("fixable", "PROBE", 1)});
  auto ctx = context();
  auto reader = stub_->RepairBaseline(ctx.get(), google::protobuf::Empty());
  grpc::Status status;
  auto got = readAll(*reader, &status);
  ASSERT_TRUE(status.ok());
  // A repair sends one message per item, its final state, with no Checking message before it.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].baselineitem().name(), "fixable");
  EXPECT_EQ(got[0].state(), ::client::Pass);
  EXPECT_TRUE(got[0].baselineitem().result());
  EXPECT_EQ(repairs_.load(), 1);
  // The new result is stored at the item's own place in the list, which is what makes the second
  // call below find nothing to do.
  EXPECT_TRUE(state::BaselineItems.Get()[2].Result);
  EXPECT_EQ(reports_.load(), 0);  // repairs do not report to the gateway

  // Nothing left to repair: an empty stream.
  auto ctx2 = context();
  auto again = stub_->RepairBaseline(ctx2.get(), google::protobuf::Empty());
  EXPECT_TRUE(readAll(*again, &status).empty());
  EXPECT_TRUE(status.ok());
}

TEST_F(BaselineServiceTest, RepairSingleItem) {
  state::BaselineItems.Set({item("ok", "ALWAYS", 1, true), item("broken", "PROBE", 1)});
  {
    ::client::BaselineItemRepairRequest request;
    request.set_rule_id("ALWAYS");
    ::client::BaselineItemCheckResponse answer;
    auto ctx = context();
    ASSERT_TRUE(stub_->RepairSingleBaselineItem(ctx.get(), request, &answer).ok());
    EXPECT_EQ(repairs_.load(), 0);  // already passing: no repair script, just a fresh check
    EXPECT_EQ(answer.state(), ::client::Pass);
    EXPECT_EQ(answer.baselineitem().name(), "ok");
  }
  {
    ::client::BaselineItemRepairRequest request;
    request.set_rule_id("PROBE");
    ::client::BaselineItemCheckResponse answer;
    auto ctx = context();
    ASSERT_TRUE(stub_->RepairSingleBaselineItem(ctx.get(), request, &answer).ok());
    EXPECT_EQ(repairs_.load(), 1);
    EXPECT_EQ(answer.state(), ::client::Pass);
    EXPECT_TRUE(answer.baselineitem().result());
  }
  // An empty id is treated like an unknown one: the call fails, and no item is chosen by default.
  for (const std::string id : {"UNKNOWN", ""}) {
    SCOPED_TRACE(id);
    ::client::BaselineItemRepairRequest request;
    request.set_rule_id(id);
    ::client::BaselineItemCheckResponse answer;
    auto ctx = context();
    auto status = stub_->RepairSingleBaselineItem(ctx.get(), request, &answer);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    // The message says that no baseline rule was found for this ID. The command-line test below
    // expects the same text.
    EXPECT_EQ(status.error_message(), "没有找到此ID对应的基线规则");
  }
}

TEST_F(BaselineServiceTest, CountStreamSendsEveryLaterValueOnly) {
  state::BaselineItemCount.Update(7);  // current at subscription: never sent
  auto ctx = context();
  auto reader = stub_->GetBaselineCountStream(ctx.get(), google::protobuf::Empty());
  // Had the 7 been sent, it would be the first value read and the check for -1 in here would fail.
  waitSubscribed({reader.get()});
  state::BaselineItemCount.Update(2);
  state::BaselineItemCount.Update(2);  // every update is sent, equal or not
  state::BaselineItemCount.Update(5);
  std::vector<int> got;
  // Reads exactly three values because the stream stays open; a fourth read would block until the
  // deadline.
  for (int i = 0; i < 3; ++i) {
    if (auto v = nextValue(*reader)) got.push_back(*v);
  }
  EXPECT_EQ(got, (std::vector<int>{2, 2, 5}));

  // A client that leaves ends the stream on the server without waiting for another change.
  ctx->TryCancel();
  auto status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  // The count outlives the test, so it is put back to 0.
  state::BaselineItemCount.Update(0);
}

TEST_F(BaselineServiceTest, ManyCountWatchersAndShutdown) {
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<::client::BaselineCount>>> readers;
  for (int i = 0; i < 20; ++i) {
    contexts.push_back(context());
    readers.push_back(
        stub_->GetBaselineCountStream(contexts.back().get(), google::protobuf::Empty()));
  }
  std::vector<grpc::ClientReader<::client::BaselineCount>*> raw;
  raw.reserve(readers.size());
  for (auto& reader : readers) raw.push_back(reader.get());
  waitSubscribed(raw);
  state::BaselineItemCount.Update(4);
  for (auto& reader : readers) EXPECT_EQ(nextValue(*reader), std::optional<int>(4));
  for (auto& c : contexts) c->TryCancel();
  for (auto& reader : readers) (void)reader->Finish();
}

// The owner's stop in the middle of a full check: the script that would run for minutes is
// ended with its process, no further item starts, nothing is reported, and the stream ends.
TEST_F(BaselineServiceTest, OwnersStopEndsTheFullCheckAndItsRunningScript) {
  const std::string dir = testsupport::MakeTempDir("baseline-stop");
  const std::string pid_file = dir + "/pid";
  engine_.Rules().PublishRules({rule("SLOW", "echo $$ > " + pid_file + ".tmp && mv " + pid_file +
                                                 ".tmp " + pid_file + " && exec sleep 300"),
                                rule("ALWAYS", "always")});
  // The scripts run through this host's real command interpreter.
  platform::posix::PosixProcessRunner real;
  platform::Host host = fakes_.host();
  host.process = &real;
  platform::ScopedHost real_scripts(host);
  state::BaselineItems.Set({item("slow", "SLOW", 1, true), item("next", "ALWAYS", 0)});

  auto ctx = context(60);
  auto reader = stub_->StartBaselineCheck(ctx.get(), google::protobuf::Empty());
  ::client::BaselineItemCheckResponse first;
  ASSERT_TRUE(reader->Read(&first));
  EXPECT_EQ(first.state(), ::client::Checking);
  EXPECT_EQ(first.baselineitem().name(), "slow");
  int pid = 0;
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> pid);
  }));
  ASSERT_EQ(::kill(pid, 0), 0);  // the script's process is running

  tasks_.RequestStop();
  grpc::Status status;
  EXPECT_TRUE(readAll(*reader, &status).empty());  // neither a result nor the next item
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "service stopping");
  EXPECT_EQ(::kill(pid, 0), -1);  // ended and reaped
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(reports_.load(), 0);
  EXPECT_TRUE(state::BaselineItems.Get()[0].Result);  // the cut-short check stored nothing
}

// Stopped during an item's pause: the stream ends at once without running its script, and once
// the owner is stopping no check or repair starts at all.
TEST_F(BaselineServiceTest, OwnersStopDuringThePauseAndAfterIt) {
  clock_.Hold();
  state::BaselineItems.Set({item("first", "PROBE", 1), item("second", "ALWAYS", 0)});
  auto ctx = context();
  auto reader = stub_->StartBaselineCheck(ctx.get(), google::protobuf::Empty());
  ::client::BaselineItemCheckResponse first;
  ASSERT_TRUE(reader->Read(&first));
  EXPECT_EQ(first.state(), ::client::Checking);
  ASSERT_TRUE(clock_.manual.WaitForSleepers(1));
  tasks_.RequestStop();
  grpc::Status status;
  EXPECT_TRUE(readAll(*reader, &status).empty());
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);

  auto rctx = context();
  auto repairs = stub_->RepairBaseline(rctx.get(), google::protobuf::Empty());
  EXPECT_TRUE(readAll(*repairs, &status).empty());
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  ::client::BaselineItemRepairRequest request;
  request.set_rule_id("PROBE");
  ::client::BaselineItemCheckResponse answer;
  auto sctx = context();
  EXPECT_EQ(stub_->RepairSingleBaselineItem(sctx.get(), request, &answer).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(scripts_.load(), 0);
  EXPECT_EQ(reports_.load(), 0);
}

#ifdef BRIMCTL_PATH
TEST_F(BaselineServiceTest, CommandLineClient) {
  state::BaselineItems.Set({item("Firewall on", "ALWAYS", 0), item("Agent marker", "PROBE", 1)});
  auto [check, check_rc] = brimctl("baseline check");
  EXPECT_EQ(check_rc, 1) << check;  // one item failed
  // Off a terminal there is no progress line to redraw: only the results and the summary.
  EXPECT_EQ(check.find("checking Firewall on"), std::string::npos) << check;
  EXPECT_NE(check.find("PASS  Firewall on (ALWAYS)"), std::string::npos) << check;
  EXPECT_NE(check.find("FAIL  Agent marker (PROBE)  [repair offered]"), std::string::npos) << check;
  EXPECT_NE(check.find("1 passed, 1 failed, 1 repairable"), std::string::npos) << check;

  auto [repair, repair_rc] = brimctl("--json baseline repair PROBE");
  EXPECT_EQ(repair_rc, 0) << repair;
  // The answer is the last line; standard error shares the output here.
  const std::string last = repair.substr(repair.rfind('\n', repair.size() - 2) + 1);
  const auto repaired = nlohmann::json::parse(last, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(repaired.is_object()) << repair;
  EXPECT_EQ(repaired["ruleId"], "PROBE");
  EXPECT_EQ(repaired["name"], "Agent marker");
  EXPECT_EQ(repaired["state"], "Pass");
  EXPECT_EQ(repaired["result"], true);

  auto [policy, policy_rc] = brimctl("baseline policy");
  EXPECT_EQ(policy_rc, 0) << policy;
  EXPECT_NE(policy.find("Agent marker"), std::string::npos) << policy;

  auto [unknown, unknown_rc] = brimctl("baseline repair NOPE");
  EXPECT_NE(unknown_rc, 0);
  EXPECT_NE(unknown.find("没有找到此ID对应的基线规则"), std::string::npos) << unknown;

  auto [usage, usage_rc] = brimctl("baseline frobnicate");
  EXPECT_EQ(usage_rc, 2) << usage;
}

// Repairing every item changes the machine: the client first lists what would be repaired and
// the scripts this build's rule set holds for it, then asks (or, off a terminal, wants --yes).
TEST_F(BaselineServiceTest, CommandLineRepairAllListsItemsAndScriptsFirst) {
  auto text =
      baseline::Decrypt(baseline::BuiltinRuleSetCipherText(), baseline::BuiltinRuleSetKey());
  ASSERT_TRUE(text.ok());
  std::optional<baseline::Rule> marker;
  for (auto& r : baseline::ParseSingleRuleContent(*text)) {
    if (r.Id == "100010") marker = r;
  }
  if (!marker || !marker->Repair || marker->Repair->empty()) {
    GTEST_SKIP() << "this build carries another rule set";
  }
  const std::string script = (*marker->Repair)[0].Script;
  state::BaselineItems.Set({item("Agent marker", "100010", 1), item("Probe", "PROBE", 1),
                            item("Passing", "ALWAYS", 1, true), item("No repair", "PROBE", 0)});
  const std::vector<std::string> listed = {
      "Repairing runs these scripts on this machine, with the service's rights:\n",
      "  Agent marker (100010)\n    [windows_*_*] " + script + "\n",
      "  Probe (PROBE)\n    no rule with this id in this build's rule set: nothing is run\n"};

  auto [asked, asked_rc] = brimctl("baseline repair </dev/null");
  EXPECT_EQ(asked_rc, 1) << asked;
  for (const auto& line : listed) EXPECT_NE(asked.find(line), std::string::npos) << asked;
  EXPECT_EQ(asked.find("Passing"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("No repair"), std::string::npos) << asked;
  EXPECT_NE(asked.find("add --yes"), std::string::npos) << asked;
  EXPECT_EQ(repairs_.load(), 0);  // nothing ran before the answer

  auto [done, done_rc] = brimctl("baseline repair --yes");
  for (const auto& line : listed) EXPECT_NE(done.find(line), std::string::npos) << done;
  EXPECT_EQ(repairs_.load(), 1);  // PROBE's; this test's store has no rule 100010
  EXPECT_NE(done.find("1 passed, 1 failed"), std::string::npos) << done;
  EXPECT_EQ(done_rc, 1) << done;

  // Nothing left that offers a repair: nothing to list or ask.
  state::BaselineItems.Set({item("Passing", "ALWAYS", 1, true)});
  auto [none, none_rc] = brimctl("baseline repair </dev/null");
  EXPECT_EQ(none_rc, 0) << none;
  EXPECT_NE(none.find("no failed baseline item offers a repair"), std::string::npos) << none;
}
#endif

}  // namespace
}  // namespace brim::service
