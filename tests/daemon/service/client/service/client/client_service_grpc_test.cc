// SetClientServiceOption over a real mutual-TLS connection on 127.0.0.1, with the real UI process
// waiter on real child processes: one waiter per distinct process id, each doing its whole part
// when its process ends.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/service/client/service/client_service.h"
#include "daemon/service/common/utils/process_waiter.h"
#include "daemon/service/state/state.h"
#include "platform/host.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_pki.h"
#include "tests/support/thread_census.h"

namespace brim::service {
namespace {

using testsupport::Eventually;
constexpr char kWaiterTask[] = "wait for client process";

// What the waiters did, by process id.
struct Effects {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::atomic<int> started{0};

  void Add(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }

  // The real waiter; only the DNS steering, the exit and the pause between polls are the test's.
  ClientServiceHooks Hooks(tasks::TaskGroup& tasks) {
    ClientServiceHooks hooks;
    hooks.wait_for_process = [this](int pid, const std::stop_token& stop) {
      ++started;
      utils::ProcessWaiterHooks waiter;
      waiter.os_version = [] { return std::string("10"); };
      waiter.remove_dns_rule = [this, pid] { Add("RemoveDNSRule " + std::to_string(pid)); };
      waiter.sleep = [](std::chrono::milliseconds, const std::stop_token& until) {
        // Polls of a real child: short, and over at once on stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !until.stop_requested();
      };
      waiter.exit = [this, pid](int code) {
        Add("exit " + std::to_string(code) + " for " + std::to_string(pid));
      };
      utils::WaitForClientProcessByPid(pid, waiter, stop);
    };
    hooks.spawn = tasks.AsSpawner();
    return hooks;
  }
};

class ClientServiceGrpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testsupport::MakeCa("Client Service Test CA");
    auto local = testsupport::IssueCert(
        ca, {.common_name = "127.0.0.1", .dns_names = {}, .ip_addresses = {"127.0.0.1"}});
    auto ui = testsupport::IssueCert(ca, {.common_name = "ui",
                                          .dns_names = {},
                                          .ip_addresses = {},
                                          .server = false,
                                          .client = true});
    grpc::SslServerCredentialsOptions options(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = ca.cert;
    options.pem_key_cert_pairs.push_back({local.key, local.cert});
    service_ = std::make_unique<ClientService>(records_, effects_.Hooks(tasks_));
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(port, 0);
    stub_ = ::client::ClientService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::SslCredentials({ca.cert, ui.key, ui.cert})));
    state::LoginState.Update(state::UserLoginState::Login);
  }
  void TearDown() override {
    server_->Shutdown(std::chrono::system_clock::now());
    // The waiters still running see the stop and return without ending anything.
    tasks_.RequestStop();
    (void)tasks_.Join(std::chrono::seconds(10));
    for (auto& child : children_) {
      child->Kill();
      (void)child->Wait();
    }
    state::LoginState.Update(state::UserLoginState::Logout);
    state::ResourceDir.Set("");
  }

  // A real process that lives until the test ends it.
  platform::RunningProcess& Child() {
    platform::Command command;
    command.program = "sleep";
    command.args = {"60"};
    auto child = platform::Current().process->Start(command);
    EXPECT_TRUE(child.ok()) << child.message();
    children_.push_back(std::move(*child));
    return *children_.back();
  }

  ::client::BasicResponse Option(int pid) {
    ::client::ClientServiceOption option;
    option.set_resourcedir("/opt/qorpylon/res");
    option.set_pid(pid);
    ::client::BasicResponse reply;
    grpc::ClientContext context;
    const grpc::Status status = stub_->SetClientServiceOption(&context, option, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  Effects effects_;
  tasks::TaskGroup tasks_;
  Diagnostics records_;
  std::unique_ptr<ClientService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<::client::ClientService::Stub> stub_;
  std::vector<std::unique_ptr<platform::RunningProcess>> children_;
};

TEST_F(ClientServiceGrpcTest, OneWaiterPerDistinctProcessIdAndEachEndsTheServiceForItsOwn) {
  testsupport::LogCapture log(logger::Level::kInfo);
  auto& first = Child();
  auto& second = Child();
  const std::string a = std::to_string(first.Pid());
  const std::string b = std::to_string(second.Pid());

  for (int i = 0; i < 200; ++i) {
    const auto reply = Option(first.Pid());
    ASSERT_EQ(reply.code(), 200);
    ASSERT_EQ(reply.message(), "设置ConfigPath成功");
  }
  ASSERT_TRUE(Eventually([&] { return testsupport::ThreadsNamed(kWaiterTask) == 1; }));
  EXPECT_EQ(effects_.started, 1) << "a repeated id shares the waiter already running";

  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(Option(i % 2 == 0 ? first.Pid() : second.Pid()).code(), 200);
  ASSERT_TRUE(Eventually([&] { return testsupport::ThreadsNamed(kWaiterTask) == 2; }));
  EXPECT_EQ(effects_.started, 2) << "a new id starts one";
  // Every call is still logged as before.
  EXPECT_EQ(log.Count("[WARN] [client message][client]: Client process pid is -> " + a + "\n"),
            250u);
  EXPECT_EQ(log.Count("[WARN] [client message][client]: Client process pid is -> " + b + "\n"),
            50u);
  EXPECT_TRUE(effects_.Calls().empty()) << "both processes still run";

  // The first UI process ends: its waiter, and only it, does its part once.
  first.Kill();
  (void)first.Wait();
  ASSERT_TRUE(Eventually([&] { return effects_.Calls().size() == 2; }));
  EXPECT_EQ(effects_.Calls(), (std::vector<std::string>{"RemoveDNSRule " + a, "exit 0 for " + a}));
  EXPECT_EQ(log.Count("[WARN] Client process " + a + " exit, stop windows service~\n"), 1u);
  EXPECT_EQ(state::LoginState.Value(), state::UserLoginState::Logout);
  EXPECT_EQ(log.Count("Client process " + b + " exit"), 0u);
  EXPECT_TRUE(Eventually([&] { return testsupport::ThreadsNamed(kWaiterTask) == 1; }));
}

TEST_F(ClientServiceGrpcTest, WithoutADirectoryNoWaiterStarts) {
  auto& ui = Child();
  ::client::ClientServiceOption option;
  option.set_pid(ui.Pid());
  ::client::BasicResponse reply;
  grpc::ClientContext context;
  ASSERT_TRUE(stub_->SetClientServiceOption(&context, option, &reply).ok());
  EXPECT_EQ(reply.code(), 502);
  EXPECT_EQ(reply.message(), "ResourceDir不能为空");
  EXPECT_EQ(Option(0).code(), 200);
  EXPECT_EQ(effects_.started, 0);
  EXPECT_EQ(testsupport::ThreadsNamed(kWaiterTask), 0);
}

}  // namespace
}  // namespace brim::service
