// The diagnostics listener's pages: the index at "/", the calls page with each reply's own code
// (unary, streaming and unknown calls, recorded by the server's interceptor), what a
// caller-controlled method or peer name can and cannot do to the page, and the symbol page pprof
// reads.
#include "daemon/service/client/diagnostics.h"

#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <functional>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/protocol/client/client.grpc.pb.h"
#include "daemon/protocol/client/client.pb.h"
#include "daemon/service/client/call_interceptor.h"
#include "daemon/service/client/grpc_server.h"
#include "daemon/service/client/service/unary_guard.h"
#include "platform/fake/fake_host.h"
#include "platform/host.h"
#include "tests/support/eventually.h"
#include "tests/support/test_pki.h"

// A function of this binary that the symbol page must name (the binary exports its symbols).
extern "C" __attribute__((noinline)) int brim_diag_symbol_probe(int x) {
  return x * 7 + 3;  // NOLINT(readability-magic-numbers)
}

namespace brim::client {
namespace {

TEST(DiagnosticsPages, IndexAtRootLinksEveryPage) {
  platform::fake::FakeHost fakes;
  platform::ScopedHost scoped(fakes.host());
  const Diagnostics records;
  auto listener = StartDiagnostics(0, records);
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
  // The pprof index links every page below it, the heap profile and its symbols included.
  auto pprof = local.Get("/debug/pprof/");
  ASSERT_TRUE(pprof);
  for (const char* page : {"cmdline", "threads", "heap", "allocator", "symbol"}) {
    ASSERT_NE(pprof->body.find(std::string("<a href=\"") + page + "\">"), std::string::npos)
        << page;
    auto res = local.Get(std::string("/debug/pprof/") + page);
    ASSERT_TRUE(res) << page;
    // The heap profile is 501 in builds whose allocator keeps no samples; every other page is 200.
    const bool no_samples = std::string(page) == "heap" && res->status == 501;
    EXPECT_TRUE(res->status == 200 || no_samples) << page << " " << res->status;
  }
  auto stats = local.Get("/debug/pprof/allocator");
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->body.find("allocator statistics"), std::string::npos) << stats->body;
}

// 503 with the reason until the owner says the service is ready, 200 "ok" then, 503 again from
// the stop on; the index links it.
TEST(DiagnosticsPages, HealthzSaysOkOnlyWhileReady) {
  Diagnostics records;
  auto listener = StartDiagnostics(0, records);
  ASSERT_TRUE(listener.ok()) << listener.message();
  httplib::Client local("127.0.0.1", (*listener)->Port());
  local.set_connection_timeout(2);
  ASSERT_NE(IndexPage().find("<a href=\"/healthz\">"), std::string::npos);
  struct Step {
    std::function<void()> change;
    int status;
    const char* body;
  } steps[] = {
      {[] {}, 503, "starting: the control API is not serving yet\n"},
      {[&] { records.SetReady(); }, 200, "ok\n"},
      {[&] { records.SetReady(); }, 200, "ok\n"},
      {[&] { records.SetNotReady("stopping"); }, 503, "stopping\n"},
  };
  for (const auto& step : steps) {
    step.change();
    auto res = local.Get("/healthz");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, step.status);
    EXPECT_EQ(res->body, step.body);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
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
  explicit CodeService(Diagnostics& records) : records_(records) {}
  grpc::Status SetServerAddress(grpc::ServerContext* context,
                                const ::client::ServerAddress* request,
                                ::client::BasicResponse* reply) override {
    return service::GuardUnary(
        records_, context, "/client.ClientService/SetServerAddress", reply, [&] {
          reply->set_code(request->port());
          return request->port() == 0 ? grpc::Status(grpc::StatusCode::INTERNAL, "failed")
                                      : grpc::Status::OK;
        });
  }

 private:
  Diagnostics& records_;
};

struct MutualTls {
  testsupport::Pem ca = testsupport::MakeCa("diag ca");
  testsupport::Pem server = testsupport::IssueCert(ca, {"127.0.0.1", {}, {"127.0.0.1"}});
  testsupport::Pem client = testsupport::IssueCert(ca, {"ui", {}, {}, false, true});

  std::shared_ptr<grpc::ServerCredentials> ServerCreds() const {
    grpc::SslServerCredentialsOptions options(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = ca.cert;
    options.pem_key_cert_pairs.push_back({server.key, server.cert});
    return grpc::SslServerCredentials(options);
  }
  std::shared_ptr<grpc::Channel> Channel(int port) const {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = ca.cert;
    options.pem_private_key = client.key;
    options.pem_cert_chain = client.cert;
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(options));
  }
};

// A guarded call is recorded once, with its reply code, whether the server's interceptor
// follows it (it records, the guard hands it the code) or not (the guard records).
TEST(DiagnosticsPages, GuardedCallsRecordTheReplyCodeOnceOverMutualTls) {
  const MutualTls pki;
  for (const bool intercepted : {true, false}) {
    SCOPED_TRACE(intercepted ? "with the interceptor" : "guard alone");
    Diagnostics records;
    CodeService service(records);
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", pki.ServerCreds(), &port);
    builder.RegisterService(&service);
    if (intercepted) {
      std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> list;
      list.push_back(MakeCallRecorderFactory(records));
      builder.experimental().SetInterceptorCreators(std::move(list));
    }
    auto server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    auto stub = ::client::ClientService::NewStub(pki.Channel(port));

    for (int code : {200, 502, 0}) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      ::client::ServerAddress request;
      request.set_port(code);
      ::client::BasicResponse reply;
      const auto status = stub->SetServerAddress(&context, request, &reply);
      EXPECT_EQ(status.ok(), code != 0) << status.error_message();
    }
    const auto calls = records.Calls();
    ASSERT_EQ(calls.size(), 3U);
    for (const auto& call : calls) {
      EXPECT_EQ(call.method, "/client.ClientService/SetServerAddress");
      EXPECT_NE(call.peer.find("127.0.0.1"), std::string::npos) << call.peer;
    }
    EXPECT_EQ(calls[0].reply_code, 200);
    EXPECT_EQ(calls[1].reply_code, 502);
    // A failed call sends no reply: there is no code to show, only the status.
    EXPECT_EQ(calls[2].reply_code, 0);
    EXPECT_EQ(calls[2].status_code, static_cast<int>(grpc::StatusCode::INTERNAL));
    server->Shutdown();
  }
}

// The control API server as the service builds it, over mutual TLS, with the calls page beside.
class RecordedCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = StartGrpcServer({.cert_dir = "",
                                   .host = "127.0.0.1",
                                   .port = 0,
                                   .creds = pki_.ServerCreds(),
                                   .spawn = {},
                                   .client_hooks = {},
                                   .records = &records_});
    ASSERT_TRUE(server.ok()) << server.message();
    server_ = std::move(*server);
    channel_ = pki_.Channel(server_->Port());
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  // The first record of `method`, waited for: a call is recorded as it ends on the server's side.
  std::optional<CallRecord> RecordOf(const std::string& method) {
    std::optional<CallRecord> found;
    testsupport::Eventually([&] {
      for (const auto& call : records_.Calls()) {
        if (call.method == method) found = call;
      }
      return found.has_value();
    });
    return found;
  }

  grpc::Status GenericUnary(const std::string& method) {
    grpc::GenericStub stub(channel_);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    grpc::Slice no_bytes(std::string{});
    grpc::ByteBuffer request(&no_bytes, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, method, grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status status) { done.set_value(std::move(status)); });
    return done.get_future().get();
  }

  MutualTls pki_;
  Diagnostics records_;  // outlives the server
  std::unique_ptr<RunningServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(RecordedCallsTest, CancelledWatchStreamIsRecordedWithItsStatus) {
  auto stub = ::client::UserService::NewStub(channel_);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto reader = stub->GetUserStateStream(&context, google::protobuf::Empty());
  // The server has taken the call once its initial metadata arrives.
  reader->WaitForInitialMetadata();
  EXPECT_TRUE(records_.Calls().empty()) << "recorded while still open";
  context.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  const auto record = RecordOf("/client.UserService/GetUserStateStream");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status_code, static_cast<int>(grpc::StatusCode::CANCELLED));
  EXPECT_NE(record->peer.find("127.0.0.1"), std::string::npos) << record->peer;
  EXPECT_EQ(record->reply_code, 0);
  // The page shows the stream once, with its status.
  const std::string page = RequestsPage(records_);
  const std::string row = "\t/client.UserService/GetUserStateStream\t" + record->peer + "\t1\t";
  ASSERT_NE(page.find(row), std::string::npos) << page;
  EXPECT_EQ(page.find(row), page.rfind(row)) << page;
}

TEST_F(RecordedCallsTest, UnimplementedMethodsAreRecorded) {
  for (const char* method : {"/client.ClientService/NoSuchMethod", "/no.such.Service/Anything"}) {
    SCOPED_TRACE(method);
    const auto status = GenericUnary(method);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << status.error_message();
    const auto record = RecordOf(method);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->status_code, static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
    EXPECT_NE(record->peer.find("127.0.0.1"), std::string::npos) << record->peer;
  }
}

// A caller names the method: what it sends is shown as text, in its own cell, on a page no
// browser reads as HTML.
TEST_F(RecordedCallsTest, HostileMethodNameCannotForgeRowsOrMarkup) {
  const std::string hostile =
      "/no.such.Service/<script>alert(1)</script>\t0\t0\x01\x7f<b>forged</b>";
  const auto status = GenericUnary(hostile);
  EXPECT_NE(status.error_code(), grpc::StatusCode::OK);
  // gRPC passes such a path on as it came: the call is an unknown method like any other.
  const auto record = RecordOf(hostile);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status_code, static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
  const std::string page = RequestsPage(records_);
  EXPECT_NE(page.find("\t/no.such.Service/<script>alert(1)</script>?0?0?"
                      "?<b>forged</b>\t"),
            std::string::npos)
      << page;
  auto listener = StartDiagnostics(0, records_);
  ASSERT_TRUE(listener.ok()) << listener.message();
  httplib::Client local("127.0.0.1", (*listener)->Port());
  local.set_connection_timeout(2);
  auto res = local.Get("/debug/requests");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  // Every row has the six cells of the header line, whatever the caller sent.
  std::istringstream rows(res->body);
  std::string line;
  std::getline(rows, line);  // the count
  std::getline(rows, line);  // blank
  std::getline(rows, line);
  EXPECT_EQ(line, "start\tmethod\tpeer\tstatus\tduration_us\treply_code");
  int count = 0;
  while (std::getline(rows, line) && count < 1000) {
    ++count;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 5) << line;
  }
  EXPECT_EQ(count, static_cast<int>(records_.Calls().size()));
}

TEST(DiagnosticsPages, RequestsShowStatusAndReplyCodeAndNoForgedRows) {
  Diagnostics records;
  const auto now = std::chrono::system_clock::now();
  records.RecordCall({now, "/client.UserService/SetUserToken", "ipv4:127.0.0.1:5000", 0,
                      std::chrono::microseconds(42), 501});
  records.RecordCall({now, "/client.UserService/UserLogout", "ipv4:127.0.0.1:5001", 14,
                      std::chrono::microseconds(7)});
  // A peer string is the caller's: a line feed in it must not start a row of its own.
  records.RecordCall({now, "/x\n2026-01-01 00:00:00.000000\t/forged", "ipv4:127.0.0.1:5002\tz", 0,
                      std::chrono::microseconds(1)});
  const std::string page = RequestsPage(records);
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
}

TEST(DiagnosticsPages, CpuProfileDurationIsBounded) {
  const Diagnostics records;
  auto listener = StartDiagnostics(0, records);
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

// Two profiles at once, from one profiler or from two (two listeners in one process share the
// process's profiler): exactly one is taken, the other is refused at once, not queued.
TEST(DiagnosticsPages, CpuProfileOneAtATimeInPprofFormat) {
  for (const bool two_profilers : {false, true}) {
    SCOPED_TRACE(two_profilers ? "two profilers" : "one profiler");
    platform::fake::FakeHost fakes;
    const std::string temp = testsupport::MakeTempDir("diag_profile");
    fakes.system.SetTempDir(temp);
    platform::ScopedHost scoped(fakes.host());
    CpuProfiler profiler;
    CpuProfiler other;
    CpuProfiler& second_profiler = two_profilers ? other : profiler;
    auto first = std::async(std::launch::async, [&profiler] { return profiler.CpuProfile("1"); });
    // The first holds the profiler once its file is there (or it has already returned, in a
    // build without one).
    const auto profile_file_exists = [&temp] {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(temp + "/brim-profile", ec)) {
        if (entry.path().extension() == ".prof") return true;
      }
      return false;
    };
    EXPECT_TRUE(testsupport::Eventually([&] {
      return profile_file_exists() ||
             first.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    auto second = second_profiler.CpuProfile("1");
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
}

TEST(DiagnosticsPages, SymbolPageNamesThisBinarysFunctions) {
  const Diagnostics records;
  auto listener = StartDiagnostics(0, records);
  ASSERT_TRUE(listener.ok()) << listener.message();
  httplib::Client local("127.0.0.1", (*listener)->Port());
  local.set_connection_timeout(2);
  auto count = local.Get("/debug/pprof/symbol");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->status, 200);
  EXPECT_EQ(count->body, "num_symbols: 1\n");

  const auto probe = reinterpret_cast<std::uintptr_t>(&brim_diag_symbol_probe);
  const auto terminate = reinterpret_cast<std::uintptr_t>(&std::terminate);
  char probe_hex[32];
  char terminate_hex[32];
  std::snprintf(probe_hex, sizeof(probe_hex), "0x%016llx", static_cast<unsigned long long>(probe));
  std::snprintf(terminate_hex, sizeof(terminate_hex), "0x%llX",
                static_cast<unsigned long long>(terminate));
  // As pprof posts it: zero-padded addresses joined by '+', form-encoded by curl. Address 0x1 is
  // in no module and gets no line.
  const std::string body = std::string(probe_hex) + "+0x1+" + terminate_hex;
  auto res = local.Post("/debug/pprof/symbol", body, "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  char probe_line[64];
  std::snprintf(probe_line, sizeof(probe_line), "0x%llx\tbrim_diag_symbol_probe\n",
                static_cast<unsigned long long>(probe));
  char terminate_line[64];
  std::snprintf(terminate_line, sizeof(terminate_line), "0x%llx\tstd::terminate()\n",
                static_cast<unsigned long long>(terminate));
  EXPECT_EQ(res->body, std::string(probe_line) + terminate_line);
  EXPECT_EQ(brim_diag_symbol_probe(1), 10);

  // Malformed lists are refused whole.
  for (const char* bad : {"", "\n", "0x", "1234", "0x12+", "+0x12", "0x12++0x13", "0xg1",
                          "0x12 0x13", "0x11111111111111111", "0x1;rm -rf /", "%30x1"}) {
    SCOPED_TRACE(bad);
    auto refused = local.Post("/debug/pprof/symbol", bad, "text/plain");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << refused->body;
  }
  // Bounded in addresses and in bytes.
  std::string many;
  for (size_t i = 0; i <= kMaxSymbolAddresses; ++i) many += i == 0 ? "0x1" : "+0x1";
  ASSERT_LE(many.size(), kMaxSymbolRequestBytes);
  auto too_many = local.Post("/debug/pprof/symbol", many, "text/plain");
  ASSERT_TRUE(too_many);
  EXPECT_EQ(too_many->status, 400);
  many.resize(many.size() - 4);  // exactly the most addresses: answered
  auto most = local.Post("/debug/pprof/symbol", many, "text/plain");
  ASSERT_TRUE(most);
  EXPECT_EQ(most->status, 200);
  auto too_long =
      local.Post("/debug/pprof/symbol", std::string(kMaxSymbolRequestBytes + 1, '0'), "text/plain");
  ASSERT_TRUE(too_long);
  EXPECT_EQ(too_long->status, 413);
}

}  // namespace
}  // namespace brim::client
