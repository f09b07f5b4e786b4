// The diagnostics listener's pages: the index at "/", the calls page with each reply's own code,
// and what a caller-controlled method or peer name can and cannot do to the page.
#include "daemon/service/client/diagnostics.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "daemon/protocol/client/client.grpc.pb.h"
#include "daemon/protocol/client/client.pb.h"
#include "daemon/service/client/service/unary_guard.h"
#include "platform/fake/fake_host.h"
#include "platform/host.h"
#include "tests/support/test_pki.h"

namespace brim::client {
namespace {

TEST(DiagnosticsPages, IndexAtRootLinksEveryPage) {
  platform::fake::FakeHost fakes;
  platform::ScopedHost scoped(fakes.host());
  auto listener = StartDiagnostics(0);
  ASSERT_TRUE(listener.ok()) << listener.message();
  httplib::Client local("127.0.0.1", (*listener)->Port());
  local.set_connection_timeout(2);
  auto index = local.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  for (const char* page :
       {"/debug/status", "/debug/requests", "/debug/events", "/debug/dns", "/debug/pprof/"}) {
    const std::string link = std::string("<a href=\"") + page + "\">";
    ASSERT_NE(index->body.find(link), std::string::npos) << page;
    // Every link the index names answers.
    auto res = local.Get(page);
    ASSERT_TRUE(res) << page;
    EXPECT_EQ(res->status, 200) << page;
  }
  auto missing = local.Get("/debug/nothing-here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(DiagnosticsPages, ReplyCodeIsReadFromRepliesThatHaveOne) {
  ::client::BasicResponse basic;
  basic.set_code(503);
  basic.set_message("基线未通过");
  EXPECT_EQ(service::ReplyCode(basic), 503);
  ::client::UserTokenRefresh refresh;
  refresh.set_code(502);
  EXPECT_EQ(service::ReplyCode(refresh), 502);
  // No `code` field: nothing to show.
  ::client::ServerAddress address;
  EXPECT_EQ(service::ReplyCode(address), 0);
}

// Answers SetServerAddress with the code the test asks for, through the guard that records it.
class CodeService final : public ::client::ClientService::Service {
 public:
  grpc::Status SetServerAddress(grpc::ServerContext* context,
                                const ::client::ServerAddress* request,
                                ::client::BasicResponse* reply) override {
    return service::GuardUnary(context, "/client.ClientService/SetServerAddress", reply, [&] {
      reply->set_code(request->port());
      return request->port() == 0 ? grpc::Status(grpc::StatusCode::INTERNAL, "failed")
                                  : grpc::Status::OK;
    });
  }
};

TEST(DiagnosticsPages, GuardedCallsRecordTheReplyCodeOverMutualTls) {
  const auto ca = testsupport::MakeCa("guard ca");
  const auto server_pem = testsupport::IssueCert(ca, {"127.0.0.1", {}, {"127.0.0.1"}});
  const auto client_pem = testsupport::IssueCert(ca, {"ui", {}, {}, false, true});
  grpc::SslServerCredentialsOptions server_options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  server_options.pem_root_certs = ca.cert;
  server_options.pem_key_cert_pairs.push_back({server_pem.key, server_pem.cert});
  CodeService service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(server_options), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  grpc::SslCredentialsOptions client_options;
  client_options.pem_root_certs = ca.cert;
  client_options.pem_private_key = client_pem.key;
  client_options.pem_cert_chain = client_pem.cert;
  auto stub = ::client::ClientService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(port), grpc::SslCredentials(client_options)));

  Diagnostics::Instance().ClearForTesting();
  for (int code : {200, 502, 0}) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ::client::ServerAddress request;
    request.set_port(code);
    ::client::BasicResponse reply;
    const auto status = stub->SetServerAddress(&context, request, &reply);
    EXPECT_EQ(status.ok(), code != 0) << status.error_message();
  }
  const auto calls = Diagnostics::Instance().Calls();
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[0].reply_code, 200);
  EXPECT_EQ(calls[1].reply_code, 502);
  // A failed call sends no reply: there is no code to show, only the status.
  EXPECT_EQ(calls[2].reply_code, 0);
  EXPECT_EQ(calls[2].status_code, static_cast<int>(grpc::StatusCode::INTERNAL));
  server->Shutdown();
  Diagnostics::Instance().ClearForTesting();
}

TEST(DiagnosticsPages, RequestsShowStatusAndReplyCodeAndNoForgedRows) {
  Diagnostics::Instance().ClearForTesting();
  const auto now = std::chrono::system_clock::now();
  Diagnostics::Instance().RecordCall({now, "/client.UserService/SetUserToken",
                                      "ipv4:127.0.0.1:5000", 0, std::chrono::microseconds(42),
                                      501});
  Diagnostics::Instance().RecordCall({now, "/client.UserService/UserLogout", "ipv4:127.0.0.1:5001",
                                      14, std::chrono::microseconds(7)});
  // A peer string is the caller's: a line feed in it must not start a row of its own.
  Diagnostics::Instance().RecordCall({now, "/x\n2026-01-01 00:00:00.000000\t/forged",
                                      "ipv4:127.0.0.1:5002\tz", 0, std::chrono::microseconds(1)});
  const std::string page = RequestsPage();
  EXPECT_NE(page.find("\tstatus\tduration_us\treply_code\n"), std::string::npos) << page;
  EXPECT_NE(page.find("/client.UserService/SetUserToken\tipv4:127.0.0.1:5000\t0\t42\t501\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("/client.UserService/UserLogout\tipv4:127.0.0.1:5001\t14\t7\t-\n"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("\n2026-01-01 00:00:00.000000\t/forged"), std::string::npos) << page;
  EXPECT_NE(page.find("/x?2026-01-01 00:00:00.000000?/forged\tipv4:127.0.0.1:5002?z"),
            std::string::npos)
      << page;
  Diagnostics::Instance().ClearForTesting();
}

TEST(DiagnosticsPages, CpuProfileDurationIsBounded) {
  auto listener = StartDiagnostics(0);
  ASSERT_TRUE(listener.ok()) << listener.message();
  httplib::Client local("127.0.0.1", (*listener)->Port());
  local.set_connection_timeout(2);
  for (const char* seconds : {"0", "31", "-1", "abc", "", "1e9", "99999999999999999999", "2x"}) {
    SCOPED_TRACE(seconds);
    auto res = local.Get(std::string("/debug/pprof/profile?seconds=") + seconds);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
  }
}

// Two profiles at once: exactly one is taken, the other is refused at once, not queued.
TEST(DiagnosticsPages, CpuProfileOneAtATimeInPprofFormat) {
  platform::fake::FakeHost fakes;
  const std::string temp = testsupport::MakeTempDir("diag_profile");
  fakes.system.SetTempDir(temp);
  platform::ScopedHost scoped(fakes.host());
  auto first = std::async(std::launch::async, [] { return CpuProfile("1"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto second = CpuProfile("1");
  auto earlier = first.get();
  if (!earlier.ok() && earlier.error().code == 501) GTEST_SKIP() << "built without a profiler";
  ASSERT_NE(earlier.ok(), second.ok()) << earlier.message() << " / " << second.message();
  const auto& refused = earlier.ok() ? second : earlier;
  EXPECT_EQ(refused.error().code, 409);
  const std::string& profile = earlier.ok() ? *earlier : *second;
  // The legacy CPU profile header pprof reads: words 0, 3 (header size), 0 (version), period.
  ASSERT_GE(profile.size(), 5 * sizeof(std::uintptr_t));
  std::uintptr_t words[4];
  std::memcpy(words, profile.data(), sizeof(words));
  EXPECT_EQ(words[0], 0U);
  EXPECT_EQ(words[1], 3U);
  EXPECT_EQ(words[2], 0U);
  EXPECT_GT(words[3], 0U);
  std::filesystem::remove_all(temp);
}

}  // namespace
}  // namespace brim::client
