// brimctl against the real brimcore process (fixed waits shrunk) and the gateway simulator, all
// on 127.0.0.1: the session commands and what is said when something is wrong.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/constant/constant.h"
#include "tests/support/brimcore_process.h"
#include "tests/support/command_run.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/secrets_scan.h"
#include "tests/support/test_pki.h"
#include "tests/support/tokens.h"
#include "tools/gatewaysim/gateway_sim.h"

namespace {

using namespace std::chrono_literals;

using brim::testsupport::FreePort;
using brim::testsupport::ReadFileText;

std::string Jwt(const std::string& claims) { return brim::testsupport::UnsignedJwt(claims); }

// The value the README gives for TCMALLOC_SAMPLE_PARAMETER.
constexpr const char* kReadmeSampleParameter = "65536";

using CtlRun = brim::testsupport::CommandRun;

class BrimctlSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The network check's web probe stays on this machine (a closed port); set before any thread.
    setenv("BRIM_WEB_PROBE_URL", "https://127.0.0.1:9/", 1);  // NOLINT(concurrency-mt-unsafe)
    // The README's heap sampling example: brimcore's allocator reads it before its main (this
    // process's own allocator has read it already, unset).
    setenv("TCMALLOC_SAMPLE_PARAMETER", kReadmeSampleParameter,
           1);  // NOLINT(concurrency-mt-unsafe)
    dir_ = new std::string(brim::testsupport::MakeTempDir("brimctl_session"));
    const std::string& dir = *dir_;
    auto ca = brim::testsupport::MakeCa("session ca");
    auto local = brim::testsupport::IssueCert(ca, {"127.0.0.1", {}, {"127.0.0.1"}});
    auto ui = brim::testsupport::IssueCert(ca, {"ui", {}, {}, false, true});
    brim::testsupport::WriteText(dir + "/certs/ca.pem", ca.cert);
    brim::testsupport::WriteText(dir + "/certs/server.pem", local.cert);
    brim::testsupport::WriteText(dir + "/certs/server.key", local.key);
    brim::testsupport::WriteText(dir + "/certs/client.pem", ui.cert);
    brim::testsupport::WriteText(dir + "/certs/client.key", ui.key);

    gateway_ = new brim::gatewaysim::GatewaySim(
        brim::gatewaysim::Options{.cert_pem = local.cert, .key_pem = local.key});
    ASSERT_TRUE(gateway_->Start().ok());
    ::protocol::AuthorizationResponse knock;
    knock.set_portal("https://127.0.0.1:9/login");
    knock.set_vpnservertunnelproto("udp");
    gateway_->SetKnockReply(knock);

    grpc_port_ = FreePort();
    diag_port_ = FreePort();
    pid_ = brim::testsupport::StartBrimcore({BRIMCORE_PATH, dir, grpc_port_, diag_port_});
    ASSERT_GE(pid_, 0);
    ASSERT_TRUE(brim::testsupport::Eventually(
        [] { return Brimctl("--timeout 1 ui require-lock").exit_code == 0; }, 20s))
        << "brimcore did not start serving";
  }

  // The process is stopped before the directory is removed, since it keeps its log there. gateway_
  // is still null if set-up failed before creating it, hence the check.
  static void TearDownTestSuite() {
    brim::testsupport::StopChild(pid_);
    if (gateway_ != nullptr) gateway_->Stop();
    delete gateway_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  // brimctl with this service's address and certificates; standard output and error apart.
  static CtlRun Brimctl(const std::string& args, const std::string& env = "") {
    const std::string err_file = *dir_ + "/stderr.txt";
    const std::string command = env + " BRIMCTL_ADDR=127.0.0.1:" + std::to_string(grpc_port_) +
                                " BRIMCTL_DIAG=127.0.0.1:" + std::to_string(diag_port_) +
                                " BRIM_CERT_DIR=" + *dir_ + "/certs " BRIMCTL_PATH " " + args +
                                " 2>" + err_file;
    CtlRun run = brim::testsupport::RunCommand(command);
    run.err = ReadFileText(err_file);
    return run;
  }

  // The file has the token on its first line and a fixed second credential on its second. Each
  // call overwrites the same path, so a file from an earlier call must not be relied on
  // afterwards. The bundle test searches for the second line as a secret, so the two strings have
  // to stay equal.
  static std::string TokenFile(const std::string& token) {
    std::string path = *dir_ + "/token.txt";
    brim::testsupport::WriteText(path, token + "\nrefresh-session-test\n");
    return path;
  }

  static std::string ReadCerts(const std::string& name) {
    return ReadFileText(*dir_ + "/certs/" + name);
  }

  // The fixture owns dir_ and gateway_ through raw pointers: suite set-up creates them and suite
  // tear-down deletes them. They are static because each test gets its own fixture object while
  // the services outlive them.
  static std::string* dir_;
  static brim::gatewaysim::GatewaySim* gateway_;
  static int grpc_port_;
  static int diag_port_;
  static pid_t pid_;
};

std::string* BrimctlSessionTest::dir_ = nullptr;
brim::gatewaysim::GatewaySim* BrimctlSessionTest::gateway_ = nullptr;
int BrimctlSessionTest::grpc_port_ = 0;
int BrimctlSessionTest::diag_port_ = 0;
pid_t BrimctlSessionTest::pid_ = -1;

// up (without the tunnel), status in both forms, down; the token is never shown.
TEST_F(BrimctlSessionTest, UpStatusDown) {
  const std::string token = Jwt(R"({"user_name":"demo","exp":4102444800})");
  const std::string gateway = "127.0.0.1:" + std::to_string(gateway_->udp_port());

  auto up = Brimctl("up " + gateway + " --no-tunnel --token " + TokenFile(token));
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  EXPECT_NE(up.err.find("[1/3] gateway " + gateway + ": 200 "), std::string::npos) << up.err;
  EXPECT_NE(up.err.find("[2/3] knock: 200 "), std::string::npos) << up.err;
  EXPECT_NE(up.err.find("[3/3] login: Login"), std::string::npos) << up.err;

  auto again = Brimctl("--json up " + gateway + " --token " + TokenFile(token) + " --no-tunnel");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("skipped, already logged in"), std::string::npos) << again.err;

  // Another gateway while logged in is refused, and the session's address stays as it was.
  const std::string other = "127.0.0.1:" + std::to_string(FreePort());
  auto elsewhere = Brimctl("up " + other + " --no-tunnel --token " + TokenFile(token));
  EXPECT_EQ(elsewhere.exit_code, 1) << elsewhere.err;
  EXPECT_NE(elsewhere.err.find("already logged in through the gateway " + gateway +
                               "; run `brimctl down` first to change to " + other),
            std::string::npos)
      << elsewhere.err;
  EXPECT_EQ(elsewhere.err.find("[2/3]"), std::string::npos) << elsewhere.err;
  EXPECT_EQ(Brimctl("get-server-address").out,
            "server: 127.0.0.1\nport: " + std::to_string(gateway_->udp_port()) + "\n");

  auto json = Brimctl("status --json");
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out.find(token), std::string::npos);
  const auto status = nlohmann::json::parse(json.out);
  EXPECT_EQ(status["loginState"], "Login");
  EXPECT_EQ(status["user"], "demo");
  EXPECT_EQ(status["token"]["present"], true);
  EXPECT_EQ(status["token"]["expires"], 4102444800);
  EXPECT_TRUE(status["token"]["expiresInSeconds"].is_number());
  EXPECT_EQ(status["gateway"]["server"], "127.0.0.1");
  EXPECT_EQ(status["gateway"]["port"], gateway_->udp_port());
  EXPECT_EQ(status["gateway"]["knock"], "ok");
  EXPECT_EQ(status["managementChannel"], "Connected");
  EXPECT_EQ(status["tunnel"]["state"], "Disconnected");
  EXPECT_TRUE(status["dnsMode"].is_string());
  EXPECT_EQ(status["baseline"]["items"], 0);
  EXPECT_EQ(status["service"]["version"], std::string(brim::constant::kVersion));
  EXPECT_TRUE(status["service"]["uptimeSeconds"].is_number());
  EXPECT_EQ(status["service"]["controlApiPort"], grpc_port_);
  EXPECT_EQ(status["service"]["diagnosticsPort"], diag_port_);
  for (const auto& key : {"loginState", "user", "token", "gateway", "managementChannel", "tunnel",
                          "dnsMode", "baseline", "service"}) {
    EXPECT_TRUE(status.contains(key)) << key;
  }

  auto text = Brimctl("status");
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out.find(token), std::string::npos);
  EXPECT_EQ(text.out.rfind("login state: Login\n", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("user:        demo\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("channel:     Connected\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(std::string(brim::constant::kVersion)), std::string::npos) << text.out;

  auto down = Brimctl("down");
  EXPECT_EQ(down.exit_code, 0) << down.err;
  EXPECT_NE(down.err.find("[1/2] tunnel down: 200 "), std::string::npos) << down.err;
  EXPECT_NE(down.err.find("[2/2] logout: 200 "), std::string::npos) << down.err;
  EXPECT_TRUE(brim::testsupport::Eventually(
      [] { return Brimctl("status").out.rfind("login state: Logout\n", 0) == 0; }));
}

// Each wrong step of the session gets the service's reply and a line saying what to do.
TEST_F(BrimctlSessionTest, RefusedStepsSayWhatToDo) {
  // No gateway answers on this port: the knock fails and the address tried is named.
  const std::string silent = "127.0.0.1:" + std::to_string(FreePort());
  ASSERT_EQ(Brimctl("set-server-address " + silent).exit_code, 0);
  auto knock = Brimctl("auth");
  EXPECT_EQ(knock.exit_code, 1);
  EXPECT_EQ(knock.out, "500 安全认证失败！\n");
  EXPECT_NE(knock.err.find("did not answer the knock at " + silent), std::string::npos)
      << knock.err;

  auto login = Brimctl("--json login token refresh");
  EXPECT_EQ(login.exit_code, 1);
  EXPECT_EQ(nlohmann::json::parse(login.out),
            (nlohmann::json{{"error", "管理通道连接未建立，无法设定用户凭证"},
                            {"hint", "not connected to a gateway; run `brimctl auth` first"},
                            {"code", 1},
                            {"replyCode", 501}}));
  EXPECT_NE(login.err.find("not connected to a gateway; run `brimctl auth` first"),
            std::string::npos)
      << login.err;

  auto up = Brimctl("up " + silent + " --token " + TokenFile(Jwt("{}")));
  EXPECT_EQ(up.exit_code, 1);
  EXPECT_NE(up.err.find("[2/4] knock: 500 "), std::string::npos) << up.err;
  EXPECT_EQ(up.err.find("[3/4]"), std::string::npos) << up.err;
}

// The diagnostics listener given as the control API's address is recognised as such.
TEST_F(BrimctlSessionTest, DiagnosticsPortAsAddress) {
  // --addr on the command line has to win over BRIMCTL_ADDR, which the helper still sets to the
  // right port. If it didn't, this command would reach the control API and succeed.
  auto run = Brimctl("--addr 127.0.0.1:" + std::to_string(diag_port_) + " get-server-address");
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_NE(run.err.find("is brimcore's diagnostics listener, not the control API"),
            std::string::npos)
      << run.err;
  // A plain TLS failure message would mislead the user here, so the word must not appear beside
  // the specific explanation.
  EXPECT_EQ(run.err.find("handshake"), std::string::npos) << run.err;

  auto version = Brimctl("--version");
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("brimctl ", 0), 0u) << version.out;
  // The newline on both sides makes this match a whole line: a longer version that merely begins
  // with the expected one would fail.
  EXPECT_NE(version.out.find("\nservice " + std::string(brim::constant::kVersion) + "\n"),
            std::string::npos)
      << version.out;
}

// The support bundle of a logged-in service: every part is there, and no credential the test
// handed the service, nor a key, nor the user's personal claims.
TEST_F(BrimctlSessionTest, DiagBundleHoldsEveryPartAndNoSecret) {
  const std::string token =
      Jwt(R"({"user_name":"diag-user-x","full_name":"Diag Person","mobile":"13812345678",)"
          R"("exp":4102444800})");
  const std::string gateway = "127.0.0.1:" + std::to_string(gateway_->udp_port());
  auto up = Brimctl("up " + gateway + " --no-tunnel --token " + TokenFile(token));
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  const std::string log = *dir_ + "/log/" + std::string(brim::constant::kServiceName) + ".log";
  // The token's watcher logs the claims, then keeps the user's name: once the service shows the
  // name, the line is written.
  ASSERT_TRUE(brim::testsupport::Eventually(
      [] { return Brimctl("get-browser-info").out.find("diag-user-x") != std::string::npos; }));
  ASSERT_NE(ReadFileText(log).find("diag-user-x"), std::string::npos)
      << "the service logs the claims it read";
  // One rule of ours and one of somebody else's in the host root's registry.
  const std::string policy = *dir_ +
                             "/host/registry/HKLM/SYSTEM/CurrentControlSet/Services/Dnscache/"
                             "Parameters/DnsPolicyConfig";
  brim::testsupport::WriteText(policy + "/brim_nrptdiag.example/@Name",
                               std::string("REG_MULTI_SZ\n.diag.example\0", 27));
  brim::testsupport::WriteText(policy + "/other_vendor_rule/@Name", "REG_SZ\n.other.example");

  // What a tunnel start leaves: the configuration (with the client's key, a static key and
  // credentials) where the service writes it, and the connection log beside the service's log.
  const std::string config = *dir_ + "/host/tmp/BrimTunConf.ovpn";
  brim::testsupport::WriteText(
      config,
      "client\nremote 198.18.0.1 1194\n<cert>\nMIIBcertbodyX\n</cert>\n<key>\n"
      "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49ovpnkey\n-----END PRIVATE "
      "KEY-----\n</key>\n"
      "<tls-crypt>\n-----BEGIN OpenVPN Static key V1-----\n5eed5eed5eed5eed5eed\n"
      "-----END OpenVPN Static key V1-----\n</tls-crypt>\n");
  brim::testsupport::WriteText(*dir_ + "/log/BrimTun.log",
                               "[openvpn connect]: Initialization Sequence Completed\n"
                               "[openvpn connect]: password=tunnel-pw-66\n");

  // A rotated, compressed copy of an older log.
  const std::string rotated = *dir_ + "/log/BrimClientCoreService-2026-01-01T00-00-00.000.log";
  brim::testsupport::WriteText(rotated, "2026 [INFO] older line password=rotated-pw-55\n");
  ASSERT_EQ(std::system(("gzip " + rotated).c_str()), 0);

  const std::string bundle = *dir_ + "/bundle.tar.gz";
  // No --log: the bundle takes the log from where the service says it is (its -logPath).
  auto run = Brimctl("diag --output " + bundle, "BRIM_HOST_ROOT=" + *dir_ + "/host");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, bundle + "\n");
  EXPECT_EQ(std::filesystem::status(bundle).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const std::string out = *dir_ + "/bundle";
  std::filesystem::create_directories(out);
  ASSERT_EQ(std::system(("tar xzf " + bundle + " -C " + out).c_str()), 0);
  const std::string top = out + "/brim-diag/";
  for (const auto* member :
       {"versions.txt", "pages/healthz.txt", "pages/status.json", "pages/requests.txt",
        "pages/events.txt", "pages/dns.json", "pages/threads.txt", "pages/allocator.txt",
        "certificates.txt", "registry.txt", "log/BrimClientCoreService.log", "log/BrimTun.log",
        "tunnel/BrimTunConf.ovpn", "status.json", "net/adapters.json", "net/routes.json"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(top + member)) << member;
  }
  EXPECT_EQ(ReadFileText(top + "pages/healthz.txt"), "ok\n");
#ifdef BRIMCORE_HEAP_SAMPLES
  EXPECT_FALSE(std::filesystem::exists(top + "missing.txt")) << ReadFileText(top + "missing.txt");
  // Started as the README says, the service's heap profile holds samples for pprof: its header
  // counts the live sampled objects ("heap profile: N: BYTES [...] @ heap_v2/PERIOD").
  const std::string heap = ReadFileText(top + "pages/heap.txt");
  unsigned long samples = 0;
  char period[32] = {};
  ASSERT_EQ(std::sscanf(heap.c_str(), "heap profile: %lu: %*u [ %*u: %*u] @ heap_v2/%31s", &samples,
                        period),
            2)
      << heap.substr(0, 200);
  EXPECT_EQ(std::string(period), kReadmeSampleParameter);
  // Sampling is random (about one object per period of bytes allocated): the count of a young
  // service varies from run to run (4 to 20 seen), so only "some" is certain.
  EXPECT_GE(samples, 1U) << "no samples to show anything: " << heap.substr(0, 200);
#else
  // A sanitizer build keeps no heap samples: the page answers 501 and the bundle says so.
  EXPECT_FALSE(std::filesystem::exists(top + "pages/heap.txt"));
  const std::string missing = ReadFileText(top + "missing.txt");
  EXPECT_EQ(missing.rfind("/debug/pprof/heap: ", 0), 0U) << missing;
  EXPECT_NE(missing.find("status 501"), std::string::npos) << missing;
  EXPECT_EQ(std::count(missing.begin(), missing.end(), '\n'), 1) << missing;
#endif

  const std::string versions = ReadFileText(top + "versions.txt");
  EXPECT_NE(versions.find("\nservice " + std::string(brim::constant::kVersion) + "\n"),
            std::string::npos)
      << versions;
  EXPECT_NE(ReadFileText(top + "pages/requests.txt").find("/client.UserService/SetUserToken"),
            std::string::npos);
  EXPECT_EQ(ReadFileText(top + "log/BrimClientCoreService-2026-01-01T00-00-00.000.log"),
            "2026 [INFO] older line password=[REDACTED]\n");
  const std::string masked_log = ReadFileText(top + "log/BrimClientCoreService.log");
  EXPECT_NE(masked_log.find("Claims from token username -> [REDACTED]"), std::string::npos);
  EXPECT_NE(masked_log.find("diagnostics listening on 127.0.0.1:" + std::to_string(diag_port_)),
            std::string::npos);
  // The tunnel's configuration, masked as the rest: its directives and certificate stay.
  const std::string ovpn = ReadFileText(top + "tunnel/BrimTunConf.ovpn");
  EXPECT_NE(ovpn.find("remote 198.18.0.1 1194\n<cert>\nMIIBcertbodyX\n</cert>\n<key>\n"),
            std::string::npos)
      << ovpn;
  EXPECT_NE(ovpn.find("<tls-crypt>\n[REDACTED]\n</tls-crypt>"), std::string::npos) << ovpn;
  EXPECT_EQ(nlohmann::json::parse(ReadFileText(top + "pages/status.json"))["tunnel"]["config"],
            config);
  EXPECT_NE(ReadFileText(top + "log/BrimTun.log").find("Initialization Sequence Completed"),
            std::string::npos);
  // brimctl's own answers, as --json gives them: the session of the logged-in user.
  const auto status = nlohmann::json::parse(ReadFileText(top + "status.json"), nullptr, false);
  ASSERT_TRUE(status.is_object()) << ReadFileText(top + "status.json");
  EXPECT_EQ(status["loginState"], "Login") << ReadFileText(top + "status.json");
  EXPECT_EQ(status["user"], "[REDACTED]") << ReadFileText(top + "status.json");
  const auto adapters =
      nlohmann::json::parse(ReadFileText(top + "net/adapters.json"), nullptr, false);
  EXPECT_TRUE(adapters.is_object()) << ReadFileText(top + "net/adapters.json");
  const auto routes = nlohmann::json::parse(ReadFileText(top + "net/routes.json"), nullptr, false);
  EXPECT_TRUE(routes.is_object()) << ReadFileText(top + "net/routes.json");
  const std::string certs = ReadFileText(top + "certificates.txt");
  EXPECT_NE(certs.find("session ca"), std::string::npos) << certs;
  EXPECT_NE(certs.find("sha256: "), std::string::npos) << certs;
  const std::string registry = ReadFileText(top + "registry.txt");
  EXPECT_NE(registry.find("brim_nrptdiag.example\n  Name = REG_MULTI_SZ .diag.example"),
            std::string::npos)
      << registry;
  EXPECT_EQ(registry.find("other"), std::string::npos) << registry;

  std::vector<std::string> secrets = {token,
                                      "refresh-session-test",
                                      "diag-user-x",
                                      "Diag Person",
                                      "13812345678",
                                      "rotated-pw-55",
                                      "tunnel-pw-66",
                                      "MIGHAgEAMBMGByqGSM49ovpnkey",
                                      "5eed5eed5eed5eed5eed"};
  for (const auto* key : {"client.key", "server.key"}) {
    for (auto& line : brim::testsupport::PemBodyLines(ReadCerts(key))) secrets.push_back(line);
  }
  EXPECT_EQ(brim::testsupport::ScanForSecrets(secrets, {bundle, out}), std::vector<std::string>{});

  EXPECT_EQ(Brimctl("down").exit_code, 0);
}

// The service places "wintun.dll" in its working directory, which for a service is the system
// folder: on this host the host root's stand-in for it, never the folder it was started from.
TEST_F(BrimctlSessionTest, WintunDllGoesToTheSystemFolderNotTheCallersFolder) {
  const std::string marker = "WINTUN-OF-RUN-" + std::to_string(::getpid());
  brim::testsupport::WriteText(*dir_ + "/resources/driver/wintun.dll", marker);
  brim::testsupport::WriteText(*dir_ + "/resources/cli/vcruntime140.dll", "VCRUNTIME");
  auto set = Brimctl("ui set-client-option " + *dir_ + "/resources");
  ASSERT_EQ(set.exit_code, 0) << set.out << set.err;

  const std::string placed = *dir_ + "/host/C:/windows/system32/wintun.dll";
  EXPECT_TRUE(brim::testsupport::Eventually([&] { return ReadFileText(placed) == marker; }))
      << placed << " holds \"" << ReadFileText(placed) << "\"";
  const auto started_in =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/cwd").string();
  EXPECT_NE(ReadFileText(started_in + "/wintun.dll"), marker) << "copied into " << started_in;
}

// The network check's items in English beside the service's own texts, and as "hint" in JSON.
TEST_F(BrimctlSessionTest, NetworkCheckSaysWhatItTriedInEnglish) {
  ASSERT_EQ(
      Brimctl("set-server-address 127.0.0.1:" + std::to_string(gateway_->udp_port())).exit_code, 0);
  auto text = Brimctl("net inspect");
  EXPECT_EQ(text.exit_code, 1) << text.out << text.err;  // the web probe cannot pass here
  for (const std::string line :
       {"[FAIL] internet reachable (an HTTPS GET of https://127.0.0.1:9/ failed",
        "[pass] gateway name resolves: 服务器地址为IP地址，无需解析，默认通过 (the gateway's "
        "address is an IP address: nothing to resolve, passed)\n",
        "[pass] gateway answers knocks: 检测网关能否正常连接 (three knocks at the gateway's "
        "address, 2 s apart: whether it answers them all)\n",
        "] no system proxy"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }
  auto json = Brimctl("--json net inspect");
  std::istringstream lines(json.out);
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(lines, line);) {
    records.push_back(nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false));
  }
  ASSERT_EQ(records.size(), 5U) << json.out;  // four checks, then the summary
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(records[i].is_object() && records[i].contains("hint") &&
                records[i]["hint"].is_string())
        << records[i];
  }
  EXPECT_EQ(records[4]["summary"], (nlohmann::json{{"passed", 3}, {"failed", 1}})) << records[4];
  EXPECT_EQ(records[4]["code"], 1);
}

// `logs` finds the log where the service says it is; `-f` shows what comes later and stops
// cleanly on SIGTERM.
TEST_F(BrimctlSessionTest, LogsShowsAndFollowsTheServicesLog) {
  const std::string log = *dir_ + "/log/BrimClientCoreService.log";
  auto last = Brimctl("logs --lines 3");
  ASSERT_EQ(last.exit_code, 0) << last.err;
  EXPECT_EQ(std::count(last.out.begin(), last.out.end(), '\n'), 3) << last.out;
  const std::string whole = ReadFileText(log);
  EXPECT_NE(whole.find(last.out), std::string::npos);
  EXPECT_EQ(Brimctl("logs --lines -1").exit_code, 2);

  const std::string command = "echo $$; BRIMCTL_DIAG=127.0.0.1:" + std::to_string(diag_port_) +
                              " exec " BRIMCTL_PATH " logs -f --lines 0";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string seen;
  auto read_until = [&](const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{::fileno(pipe), POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      std::array<char, 4096> buf{};
      const ssize_t n = ::read(fd.fd, buf.data(), buf.size());
      if (n <= 0) break;
      seen.append(buf.data(), static_cast<size_t>(n));
    }
    return seen.find(wanted) != std::string::npos;
  };
  ASSERT_TRUE(read_until("\n"));
  const pid_t follower = std::stoi(seen);
  seen.clear();
  ASSERT_EQ(Brimctl("set-debug-mode true").exit_code, 0);
  ASSERT_EQ(Brimctl("set-debug-mode false").exit_code, 0);
  EXPECT_TRUE(read_until("debug mode update -> false")) << seen;
  ::kill(follower, SIGTERM);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The quick start's token: `gatewaysim --print-token NAME` writes the file `up --token` reads,
// and the service takes the user's name from it.
TEST_F(BrimctlSessionTest, PrintedTokenLogsInAsThatUser) {
  const std::string file = *dir_ + "/printed-token.txt";
  ASSERT_EQ(std::system((GATEWAYSIM_PATH " --print-token alice > " + file).c_str()), 0);
  EXPECT_NE(std::system(GATEWAYSIM_PATH " --print-token 2>/dev/null"), 0);
  const std::string gateway = "127.0.0.1:" + std::to_string(gateway_->udp_port());
  auto up = Brimctl("up " + gateway + " --no-tunnel --token " + file);
  ASSERT_EQ(up.exit_code, 0) << up.err;
  auto status = Brimctl("status --json");
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const auto page = nlohmann::json::parse(status.out, nullptr, /*allow_exceptions=*/false);
  EXPECT_EQ(page["user"], "alice") << status.out;
  EXPECT_GT(page["token"]["expiresInSeconds"].get<std::int64_t>(), 3600) << status.out;
  EXPECT_EQ(Brimctl("down").exit_code, 0);
}

// A resource folder without the tunnel executable: set-client-option warns (and still hands it
// over), `tunnel up` names the missing program and the command that fixes it, and `status` says
// the same until the next run.
TEST_F(BrimctlSessionTest, MissingResourceFolderTunnelUpSaysWhyAndWhatNext) {
  const std::string missing = *dir_ + "/no-such-resources";
  auto set = Brimctl("ui set-client-option " + missing);
  EXPECT_EQ(set.exit_code, 0) << set.out << set.err;  // the service takes it: its 200 stands
  EXPECT_NE(set.err.find("brimctl: warning: the folder " + missing + " does not exist"),
            std::string::npos)
      << set.err;

  const std::string token = Jwt(R"({"user_name":"tunnel-why","exp":4102444800})");
  const std::string gateway = "127.0.0.1:" + std::to_string(gateway_->udp_port());
  auto up = Brimctl("up " + gateway + " --token " + TokenFile(token));
  EXPECT_EQ(up.exit_code, 1) << up.out << up.err;
  const std::string program = missing + "/cli/OvBrimVPNService.exe";
  EXPECT_NE(up.err.find("brimctl: the tunnel did not come up (last state: Failed): the tunnel "
                        "executable " +
                        program + " is not there (resource folder " + missing + ")\n"),
            std::string::npos)
      << up.err;
  EXPECT_NE(up.err.find("brimctl: next: run `brimctl ui set-client-option DIR` with the resource "
                        "folder DIR that holds cli/OvBrimVPNService.exe\n"),
            std::string::npos)
      << up.err;

  auto json = Brimctl("--json tunnel up");
  EXPECT_EQ(json.exit_code, 1) << json.err;
  const auto failure = nlohmann::json::parse(json.out, nullptr, /*allow_exceptions=*/false);
  EXPECT_EQ(failure["vpnState"], "Failed") << json.out;
  EXPECT_EQ(failure["error"], "the tunnel did not come up");
  EXPECT_EQ(failure["code"], 1);
  EXPECT_EQ(failure["lastError"],
            "Openvpn tunnel established failed! msg: program not found: " + program)
      << json.out;
  EXPECT_NE(failure["hint"].get<std::string>().find("brimctl ui set-client-option DIR"),
            std::string::npos);

  auto status = Brimctl("status");
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("\nlast error:  tunnel at "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(
                ": Openvpn tunnel established failed! msg: program not found: " + program + "\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("\nwarning: tunnel Failed: the tunnel executable " + program),
            std::string::npos)
      << status.out;
  auto status_json = Brimctl("status --json");
  const auto page = nlohmann::json::parse(status_json.out, nullptr, /*allow_exceptions=*/false);
  EXPECT_EQ(page["lastError"]["subsystem"], "tunnel") << status_json.out;
  ASSERT_TRUE(page["warnings"].is_array()) << status_json.out;
  EXPECT_EQ(page["warnings"].size(), 1U) << status_json.out;

  // A folder that exists but lacks the executable, and a file given as the folder, are named too.
  std::filesystem::create_directories(*dir_ + "/empty-resources");
  brim::testsupport::WriteText(*dir_ + "/a-file", "x");
  for (const auto& [dir, said] :
       {std::pair{*dir_ + "/empty-resources", " has no cli/OvBrimVPNService.exe"},
        std::pair{*dir_ + "/a-file", " is not a folder"}}) {
    auto run = Brimctl("ui set-client-option " + dir);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find(dir + said), std::string::npos) << run.err;
  }
  EXPECT_EQ(Brimctl("down").exit_code, 0);
}

// A session whose management channel is lost: while the service tries to get it back, `status`
// warns that the user is logged in without a channel, with the channel's last error. Real waits
// here (the reconnection's pauses are what keep the state visible).
TEST_F(BrimctlSessionTest, ChannelDownWhileLoggedInStatusWarns) {
  const std::string dir = brim::testsupport::MakeTempDir("brimctl_channel_down");
  std::filesystem::copy(*dir_ + "/certs", dir + "/certs");
  const int grpc_port = FreePort();
  const int diag_port = FreePort();
  brim::testsupport::BrimcoreSetup setup{BRIMCORE_PATH, dir, grpc_port, diag_port};
  setup.time_scale = "1";
  const pid_t pid = brim::testsupport::StartBrimcore(setup);
  ASSERT_GE(pid, 0);
  const std::string env = "BRIMCTL_ADDR=127.0.0.1:" + std::to_string(grpc_port) +
                          " BRIMCTL_DIAG=127.0.0.1:" + std::to_string(diag_port);
  auto ctl = [&env](const std::string& args) { return Brimctl(args, env); };
  EXPECT_TRUE(brim::testsupport::Eventually(
      [&] { return ctl("--timeout 1 ui require-lock").exit_code == 0; }, 20s));

  const std::string gateway = "127.0.0.1:" + std::to_string(gateway_->udp_port());
  auto up = ctl("up " + gateway + " --no-tunnel --token " +
                TokenFile(Jwt(R"({"user_name":"channel-down","exp":4102444800})")));
  ASSERT_EQ(up.exit_code, 0) << up.err;
  auto healthy = ctl("status --json");
  EXPECT_EQ(nlohmann::json::parse(healthy.out, nullptr, false)["warnings"], nlohmann::json::array())
      << healthy.out;

  gateway_->SetAcceptConnections(false);
  gateway_->DropConnections();
  nlohmann::json seen;
  EXPECT_TRUE(brim::testsupport::Eventually(
      [&] {
        seen = nlohmann::json::parse(ctl("status --json").out, nullptr, false);
        return seen.is_object() && seen["loginState"] == "Login" &&
               seen["managementChannel"] == "Reconnecting";
      },
      20s))
      << seen.dump();
  ASSERT_TRUE(seen["warnings"].is_array() && !seen["warnings"].empty()) << seen.dump();
  const std::string warning = seen["warnings"][0].get<std::string>();
  EXPECT_EQ(warning.rfind("logged in, but the management channel is down (Reconnecting): ", 0), 0U)
      << warning;
  EXPECT_EQ(seen["lastError"]["subsystem"], "channel") << seen.dump();
  auto text = ctl("status");
  EXPECT_NE(text.out.find("\nwarning: logged in, but the management channel is down ("),
            std::string::npos)
      << text.out;

  gateway_->SetAcceptConnections(true);
  brim::testsupport::StopChild(pid);
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// brimctl's JSON style, checked on every value: camelCase keys, no enumeration value with its
// type's prefix, no number written as text (a phone number and a version name are text).
void CheckStyle(const nlohmann::json& value, const std::string& key, const std::string& where) {
  static const std::regex kCamel("^[a-z][A-Za-z0-9]*$");
  static const std::regex kPrefixed("^[A-Z][A-Za-z]*_[A-Za-z_]+$");
  static const std::regex kNumeric("^-?[0-9]+(\\.[0-9]+)?$");
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      EXPECT_TRUE(std::regex_match(name, kCamel)) << where << ": key \"" << name << "\"";
      CheckStyle(member, name, where);
    }
  } else if (value.is_array()) {
    for (const auto& member : value) CheckStyle(member, key, where);
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    EXPECT_FALSE(std::regex_match(text, kPrefixed)) << where << ": " << key << " = " << text;
    if (key != "mobile" && key != "osVersion") {
      EXPECT_FALSE(std::regex_match(text, kNumeric)) << where << ": " << key << " = " << text;
    }
  }
}

// The output of one --json run: each line one JSON object in the style; a failure's last object
// is the error object with the exit status, and only a failure has one.
void CheckJsonRun(const std::string& args, const CtlRun& run, bool lines) {
  SCOPED_TRACE("--json " + args + "\n" + run.out + run.err);
  std::vector<nlohmann::json> values;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) {
    const auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(value.is_object()) << "not a JSON object: " << line;
    CheckStyle(value, "", args);
    values.push_back(value);
  }
  ASSERT_FALSE(values.empty()) << "nothing on standard output";
  if (!lines) {
    EXPECT_EQ(values.size(), 1U) << "one object, not a stream";
  }
  for (size_t i = 0; i + 1 < values.size(); ++i) EXPECT_FALSE(values[i].contains("error"));
  const auto& last = values.back();
  if (run.exit_code == 0) {
    EXPECT_FALSE(last.contains("error"));
    return;
  }
  ASSERT_TRUE(last.contains("error") && last["error"].is_string());
  ASSERT_TRUE(last.contains("hint") && last["hint"].is_string());
  EXPECT_FALSE(last["hint"].get<std::string>().empty());
  EXPECT_EQ(last["code"], run.exit_code);
  if (last.contains("replyCode")) {
    EXPECT_TRUE(last["replyCode"].is_number_integer());
  }
}

// A stream command in the background: `poke` is called until it has ended (after one message),
// or, once `enough` holds for its output, it is stopped with SIGTERM.
CtlRun RunStream(const std::string& env, const std::string& base, const std::string& args,
                 const std::function<void()>& poke,
                 const std::function<bool(const std::string&)>& enough = {}) {
  for (const char* ext : {".out", ".err", ".pid", ".rc"}) std::filesystem::remove(base + ext);
  const std::string command = "sh -c '" + env + " " BRIMCTL_PATH " --json " + args + " >" + base +
                              ".out 2>" + base + ".err & echo $! >" + base + ".pid; wait $!; " +
                              "echo $? >" + base + ".rc.tmp; mv " + base + ".rc.tmp " + base +
                              ".rc' &";
  EXPECT_EQ(std::system(command.c_str()), 0);
  pid_t pid = -1;
  bool stopped = false;
  const bool ended = brim::testsupport::Eventually(
      [&] {
        if (std::filesystem::exists(base + ".rc")) return true;
        if (pid < 0) {
          const std::string text = ReadFileText(base + ".pid");
          if (!text.empty()) pid = std::stoi(text);
        }
        if (enough && pid > 0 && !stopped && enough(ReadFileText(base + ".out"))) {
          stopped = ::kill(pid, SIGTERM) == 0;
        }
        if (poke) poke();
        return false;
      },
      60s);
  if (!ended && pid > 0) ::kill(pid, SIGKILL);
  EXPECT_TRUE(ended) << args << " did not end";
  EXPECT_TRUE(brim::testsupport::Eventually([&] { return std::filesystem::exists(base + ".rc"); }));
  CtlRun run;
  const std::string rc = ReadFileText(base + ".rc");
  run.exit_code = rc.empty() ? -1 : std::stoi(rc);
  run.out = ReadFileText(base + ".out");
  run.err = ReadFileText(base + ".err");
  return run;
}

}  // namespace

// Every command of brimctl's own table, and each of its actions, under --json, in a session's
// order (logged out, knocked, logged in, out again), plus the ways a call goes wrong.
TEST_F(BrimctlSessionTest, EveryCommandSpeaksOneJsonStyle) {
  const std::string gateway = "127.0.0.1:" + std::to_string(gateway_->udp_port());
  const std::string token = Jwt(R"({"user_name":"json-user","exp":4102444800})");
  const std::string token_file = TokenFile(token);
  const std::string bundle = *dir_ + "/json-bundle.tar.gz";
  const std::string security_token_exit = std::string(BRIMCORE_FLAVOUR) == "browser" ? "0" : "5";
  auto login_state = [] {
    const auto status =
        nlohmann::json::parse(Brimctl("--json status").out, nullptr, /*allow_exceptions=*/false);
    return status.is_object() ? status.value("loginState", "") : "";
  };
  struct Case {
    std::string args;
    int exit_code;
    bool lines = false;         // JSON lines (a stream), not one object
    std::string login_after{};  // the login state to wait for after it
  };
  const std::vector<Case> cases = {
      // Logged out. A text the control API cannot carry is refused before any call.
      {"set-server-address \"$(printf '\\377gw')\" 1", 2},
      {"ui report-log violation \"$(printf 'a\\300\\200')\"", 2},
      {"set-server-address " + gateway, 0},
      {"get-server-address", 0},
      {"get-portal-address", 0},
      {"get-device-info", 0},
      {"get-browser-info", 0},
      {"get-security-token", std::stoi(security_token_exit)},
      {"set-debug-mode true", 0},
      {"set-debug-mode false", 0},
      {"ui require-lock", 0},
      {"ui set-client-option " + *dir_ + "/resources", 0},
      {"ui report-log access hello", 1},
      {"refresh", 0},
      {"tunnel start", 1},
      {"tunnel up", 1},
      {"tunnel stop", 0},
      {"tunnel down", 0},
      {"tunnel status", 0},
      {"tunnel state", 0},
      {"net adapters", 0},
      {"net routes", 0},
      {"net info", 0},
      {"net stats", 0},
      {"net inspect", 1, true},  // the web probe cannot pass here
      {"dns status", 0},
      {"status", 0},
      {"doctor", 0},
      {"completion bash", 0},
      {"completion zsh", 0},
      {"completion fish", 0},  // warnings only (the test certificates expire within a day)
      {"baseline policy", 0},
      {"baseline check", 1, true},
      {"baseline repair", 0, true},
      {"baseline repair no-such-rule", 5},
      {"logs --lines 2", 0},
      {"diag --output " + bundle, 0},
      {"login " + token + " refresh", 1},  // no management channel yet
      // Knocked, logged in, out.
      {"auth", 0},
      {"login " + token + " refresh", 0, false, "Login"},
      {"update-token " + token + " refresh", 0},
      {"ui report-log access hello", 0},
      {"logout", 0, false, "Logout"},
      {"up " + gateway + " --no-tunnel --token " + token_file, 0},
      {"up " + gateway + " --no-tunnel --token " + token_file, 0},
      {"up 127.0.0.1:1 --no-tunnel --token " + token_file, 1},
      {"status", 0},
      {"down", 0, false, "Logout"},
      {"--version", 0},
      {"--help", 0},
      {"status --help", 0},
      {"ui -h", 0},
      // What goes wrong: a usage error, an unknown command, a bad option, a reply other than
      // 200, nobody at the address.
      {"set-server-address gw", 2},
      {"no-such-command", 2},
      {"", 2},
      {"ui", 2},
      {"--ca " + *dir_ + "/no-such-ca.pem status", 2},
      {"--timeout abc status", 2},
      {"set-server-address '' 1", 1},
      {"--addr 127.0.0.1:" + std::to_string(FreePort()) + " status", 3},
  };

  // The commands and actions come from brimctl's own table: a new one cannot be left out.
  auto table = Brimctl("--json help");
  ASSERT_EQ(table.exit_code, 0) << table.err;
  const auto commands = nlohmann::json::parse(table.out)["commands"];
  ASSERT_GT(commands.size(), 10U) << table.out;
  const std::map<std::string, std::string> streams = {
      {"watch", "watch 1"},
      {"tunnel watch", "tunnel watch 1"},
      {"baseline watch", "baseline watch 1"},
      {"logs", "logs -f --lines 0"},
      {"net stats", "net stats --watch 1"},
  };
  auto covered = [&](const std::string& path) {
    const auto starts = [&](const std::string& args) {
      return args == path || args.rfind(path + " ", 0) == 0;
    };
    return std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return starts(c.args); }) ||
           streams.count(path) > 0;
  };
  for (const auto& command : commands) {
    const std::string path = command["path"];
    if (command["actions"].empty()) {
      EXPECT_TRUE(covered(path)) << "no --json run of `" << path << "`";
    }
    for (const auto& action : command["actions"]) {
      const std::string words = path + " " + action.get<std::string>();
      EXPECT_TRUE(covered(words)) << "no --json run of `" << words << "`";
    }
  }

  for (const auto& c : cases) {
    const auto run = Brimctl("--json " + c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args << "\n" << run.out << run.err;
    CheckJsonRun(c.args, run, c.lines);
    if (!c.login_after.empty()) {
      EXPECT_TRUE(brim::testsupport::Eventually([&] { return login_state() == c.login_after; }))
          << c.args;
    }
  }

  // --help under --json is the help command's table of the same command.
  EXPECT_EQ(Brimctl("--json status --help").out, Brimctl("--json help status").out);
  EXPECT_EQ(Brimctl("--json --help").out, table.out);

  // The streams, each followed to its first message (or stopped), JSON lines all.
  const std::string env = "BRIMCTL_ADDR=127.0.0.1:" + std::to_string(grpc_port_) +
                          " BRIMCTL_DIAG=127.0.0.1:" + std::to_string(diag_port_) +
                          " BRIM_CERT_DIR=" + *dir_ + "/certs";
  const std::string base = *dir_ + "/stream";
  const std::map<std::string, std::function<void()>> pokes = {
      {"watch", [] { (void)Brimctl("logout"); }},
      {"tunnel watch", [] { (void)Brimctl("tunnel stop"); }},
      {"baseline watch",
       [&] {
         (void)Brimctl("up " + gateway + " --no-tunnel --token " + token_file);
         (void)Brimctl("down");
       }},
      {"logs", [] { (void)Brimctl("set-debug-mode false"); }},
      {"net stats", {}},
  };
  for (const auto& [path, args] : streams) {
    std::function<bool(const std::string&)> enough;
    if (path == "logs") {
      enough = [](const std::string& out) { return out.find('\n') != std::string::npos; };
    }
    const auto run = RunStream(env, base, args, pokes.at(path), enough);
    EXPECT_EQ(run.exit_code, 0) << args << "\n" << run.out << run.err;
    CheckJsonRun(args, run, true);
    const auto first = nlohmann::json::parse(run.out.substr(0, run.out.find('\n')), nullptr,
                                             /*allow_exceptions=*/false);
    EXPECT_TRUE(first.contains(path == "logs" ? "line" : "stream")) << run.out;
  }
  EXPECT_EQ(Brimctl("down").exit_code, 0);
}

// The numbers and names a script reads, and the service's own texts as the values they are.
TEST_F(BrimctlSessionTest, JsonValuesScriptsRely) {
  auto stats = nlohmann::json::parse(Brimctl("--json net stats").out);
  for (const auto* key : {"bytesIn", "bytesOut", "ping"}) {
    EXPECT_TRUE(stats[key].is_number_integer()) << key << " " << stats;
  }
  const auto device = nlohmann::json::parse(Brimctl("--json get-device-info").out);
  for (const auto* key : {"cpuUsage", "memUsage"}) {
    EXPECT_TRUE(device[key].is_number() || device[key].is_null()) << key << " " << device;
  }
  const auto tunnel = nlohmann::json::parse(Brimctl("--json tunnel status").out);
  EXPECT_EQ(tunnel["vpnState"],
            nlohmann::json::parse(Brimctl("--json tunnel state").out)["vpnState"]);
  EXPECT_EQ(tunnel["vpnState"],
            nlohmann::json::parse(Brimctl("--json status").out)["tunnel"]["state"]);
  const auto dns = nlohmann::json::parse(Brimctl("--json dns status").out);
  EXPECT_TRUE(dns["localResolver"]["state"] == "Idle" ||
              dns["localResolver"]["state"] == "Unavailable")
      << dns;

  auto refused = Brimctl("--json set-server-address '' 1");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(nlohmann::json::parse(refused.out),
            (nlohmann::json{{"error", "服务器地址不能为空"},
                            {"hint", "give the gateway's address, e.g. 192.0.2.1 4433"},
                            {"code", 1},
                            {"replyCode", 502}}));
  // Standard error says the same as without --json.
  EXPECT_EQ(refused.err, Brimctl("set-server-address '' 1").err);
}
