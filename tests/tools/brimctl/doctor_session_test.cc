// `brimctl doctor` against the real brimcore process (its host root's registry, its diagnostics
// listener) and the gateway simulator, all on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/brimcore_process.h"
#include "tests/support/command_run.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/test_pki.h"
#include "tests/support/tokens.h"
#include "tools/gatewaysim/gateway_sim.h"

namespace {

using namespace std::chrono_literals;
using brim::testsupport::Eventually;
using brim::testsupport::FreePort;
using brim::testsupport::ReadFileText;

using CtlRun = brim::testsupport::CommandRun;

// One brimcore with its own folder, PKI and host root.
class Service {
 public:
  // The order of steps matters here. Certificates and whatever `seed` writes under the host root
  // have to be on disk, and both ports chosen, before StartBrimcore launches the process that gets
  // this folder. The constructor does not wait for the process to answer, so each test asserts
  // Serving() first.
  explicit Service(const std::string& name,
                   const std::function<void(const std::string& host)>& seed = {}) {
    dir_ = brim::testsupport::MakeTempDir(name);
    auto ca = brim::testsupport::MakeCa("doctor ca");
    auto local = brim::testsupport::IssueCert(ca, {"127.0.0.1", {}, {"127.0.0.1"}});
    auto ui = brim::testsupport::IssueCert(ca, {"ui", {}, {}, false, true});
    cert_ = local.cert;
    key_ = local.key;
    brim::testsupport::WriteText(dir_ + "/certs/ca.pem", ca.cert);
    brim::testsupport::WriteText(dir_ + "/certs/server.pem", local.cert);
    brim::testsupport::WriteText(dir_ + "/certs/server.key", local.key);
    brim::testsupport::WriteText(dir_ + "/certs/client.pem", ui.cert);
    brim::testsupport::WriteText(dir_ + "/certs/client.key", ui.key);
    // An empty std::function tests false, so a test without a seed starts with a host folder this
    // constructor has put nothing in.
    if (seed) seed(host());
    grpc_port_ = FreePort();
    diag_port_ = FreePort();
    pid_ =
        brim::testsupport::StartBrimcore({BRIMCORE_PATH, dir_, grpc_port_, diag_port_, "100", ""});
  }
  ~Service() {
    // The process is stopped before its folder goes, otherwise it could still be using files that
    // are being deleted.
    brim::testsupport::StopChild(pid_);
    std::filesystem::remove_all(dir_);
  }

  // A failed start (pid not positive) returns false at once instead of polling. Otherwise a real
  // brimctl call is repeated until it exits with 0 or 20 seconds have passed, and `--timeout 1`
  // keeps a single attempt from eating up that time.
  bool Serving() const {
    return pid_ > 0 &&
           Eventually([&] { return Ctl("--timeout 1 get-server-address").exit_code == 0; }, 20s);
  }

  // brimctl with this service's address, certificates and host root.
  CtlRun Ctl(const std::string& args) const {
    // Standard error goes to a file of its own so that `out` holds nothing but the report, which
    // the JSON tests parse whole. Each call overwrites the file, so `err` belongs to the latest
    // run.
    const std::string err_file = dir_ + "/stderr.txt";
    // This is a shell line: the assignments in front apply to this one command, and `args` is
    // pasted in unquoted, so the shell splits it at spaces. Options in `args`, such as `--addr`,
    // are expected to win over these variables.
    const std::string command = "BRIMCTL_ADDR=127.0.0.1:" + std::to_string(grpc_port_) +
                                " BRIMCTL_DIAG=127.0.0.1:" + std::to_string(diag_port_) +
                                " BRIM_CERT_DIR=" + dir_ + "/certs BRIM_HOST_ROOT=" + host() +
                                " " BRIMCTL_PATH " " + args + " 2>" + err_file;
    CtlRun run = brim::testsupport::RunCommand(command);
    run.err = ReadFileText(err_file);
    return run;
  }

  std::string host() const { return dir_ + "/host"; }
  const std::string& dir() const { return dir_; }
  const std::string& cert() const { return cert_; }
  const std::string& key() const { return key_; }

 private:
  std::string dir_;
  std::string cert_;
  std::string key_;
  int grpc_port_ = 0;
  int diag_port_ = 0;
  // Stays -1 until StartBrimcore returns, and Serving() takes a value that is not positive as a
  // failed start.
  pid_t pid_ = -1;
};

// The line of one check in the text output; empty when there is none.
std::string Line(const std::string& out, const std::string& check) {
  // A check's line has a six-character verdict column, then the name up to the first ": ". In
  // "PASS  knock: not checked: the service did not answer" the colon is at 11, so substr(6, 5)
  // gives "knock" and the second colon does no harm. The length test keeps substr from throwing on
  // short lines.
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(": ");
    if (line.size() > 6 && colon != std::string::npos && line.substr(6, colon - 6) == check) {
      return line;
    }
  }
  return {};
}

// The JSON counterpart of Line(). "missing" equals no real verdict, so an absent check fails the
// caller's comparison with a readable value. The report must hold "checks", since operator[] on a
// const object cannot add it.
std::string Verdict(const nlohmann::json& report, const std::string& check) {
  for (const auto& item : report["checks"]) {
    if (item["name"] == check) return item["verdict"];
  }
  return "missing";
}

// A REG_MULTI_SZ value file as Windows ends the list: each string and one more NUL.
std::string MultiString(const std::string& name) {
  // The NULs are built by count because a "\0" literal would be read as an empty C string.
  // ".corp.example" becomes 13 characters followed by two NULs.
  return "REG_MULTI_SZ\n" + name + std::string(2, '\0');
}

// Appended to host(): under the host root a registry key is a folder, and a value is a file named
// "@" plus the value's name, holding the type on its first line and the data after it.
const char* const kPolicy =
    "/registry/HKLM/SOFTWARE/Policies/Microsoft/Windows NT/DNSClient/DnsPolicyConfig";

// One service runs through all the stages while the files under its host root change, so each
// doctor run has to read the registry afresh. The stages build on each other and cannot be
// reordered.
TEST(DoctorSession, ForeignGroupPolicyRuleFailsUntilItIsGone) {
  Service service("doctor_policy");
  ASSERT_TRUE(service.Serving());

  // The baseline exits with 0 although the certificates already warn, so the exit code of 1
  // further down can come only from a FAIL.
  auto clean = service.Ctl("doctor");
  EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  EXPECT_EQ(Line(clean.out, "nrpt-policy"), "PASS  nrpt-policy: no group-policy NRPT rules");

  const std::string rule = service.host() + kPolicy + "/{6E6A8F2C-GP}";
  brim::testsupport::WriteText(rule + "/@Name", MultiString(".corp.example"));
  brim::testsupport::WriteText(rule + "/@GenericDNSServers", "REG_SZ\n192.0.2.53");
  brim::testsupport::WriteText(rule + "/@ConfigOptions", "REG_DWORD\n8");

  auto text = service.Ctl("doctor");
  EXPECT_EQ(text.exit_code, 1) << text.out << text.err;
  EXPECT_EQ(Line(text.out, "nrpt-policy"),
            "FAIL  nrpt-policy: group policy sets 1 NRPT rule: {6E6A8F2C-GP} (.corp.example -> "
            "192.0.2.53); while any exists Windows ignores every local rule, the service's "
            "included")
      << text.out;
  // The arrow opens the remedy, which is printed on an indented line of its own below the finding.
  // Line() returns the finding alone, so the remedy is looked for in the whole output.
  EXPECT_NE(text.out.find("    \u2192 have the domain's administrator remove these rules"),
            std::string::npos)
      << text.out;
  std::cout << "--- doctor with a foreign group-policy rule ---\n" << text.out;

  auto json = service.Ctl("doctor --json");
  EXPECT_EQ(json.exit_code, 1);
  const auto report = nlohmann::json::parse(json.out);
  EXPECT_EQ(Verdict(report, "nrpt-policy"), "FAIL");
  EXPECT_EQ(Verdict(report, "service"), "PASS");
  // The test's certificates live a day: within the default 30 days they warn.
  EXPECT_EQ(Verdict(report, "certificates"), "WARN");
  // All four fields must be strings in each check, passing ones included: an empty remedy is
  // written as "" and not left out.
  for (const auto& item : report["checks"]) {
    for (const auto* field : {"name", "verdict", "reason", "remedy"}) {
      EXPECT_TRUE(item.contains(field) && item[field].is_string()) << item.dump();
    }
  }

  std::filesystem::remove_all(service.host() + kPolicy);
  auto after = service.Ctl("doctor");
  EXPECT_EQ(after.exit_code, 0) << after.out;
  EXPECT_EQ(Line(after.out, "nrpt-policy"), "PASS  nrpt-policy: no group-policy NRPT rules");
  std::cout << "--- doctor once it is gone ---\n" << after.out;

  // A stale rule of the service's own, left with a server while no tunnel runs.
  const std::string stale = service.host() +
                            "/registry/HKLM/SYSTEM/CurrentControlSet/Services/Dnscache/"
                            "Parameters/DnsPolicyConfig/brim_nrpt.corp.example";
  // The same namespace again, now in the local table under a key with the service's own prefix. No
  // tunnel was started in this test, so a rule that still names a server is stale.
  brim::testsupport::WriteText(stale + "/@Name", MultiString(".corp.example"));
  brim::testsupport::WriteText(stale + "/@GenericDNSServers", "REG_SZ\n10.9.0.1");
  auto left = service.Ctl("doctor");
  EXPECT_EQ(left.exit_code, 1);
  // rfind with position 0 can match only at the start, which makes it a prefix test. The rest of
  // the line stays free to change.
  EXPECT_EQ(
      Line(left.out, "nrpt-rules").rfind("FAIL  nrpt-rules: stale rule brim_nrpt.corp.example", 0),
      0u)
      << left.out;
}

// The knock and the channel as the service's session moves: a silent knock port, an answered
// knock and an open channel, then a channel port that refuses.
TEST(DoctorSession, GatewayChecksFollowTheSession) {
  Service service("doctor_gateway");
  ASSERT_TRUE(service.Serving());
  brim::gatewaysim::GatewaySim gateway(
      brim::gatewaysim::Options{.cert_pem = service.cert(), .key_pem = service.key()});
  ASSERT_TRUE(gateway.Start().ok());
  ::protocol::AuthorizationResponse knock;
  knock.set_portal("https://127.0.0.1:9/login");
  knock.set_vpnservertunnelproto("udp");
  gateway.SetKnockReply(knock);
  const std::string address = "127.0.0.1:" + std::to_string(gateway.udp_port());

  // `auth` has to run before the doctor: the knock verdict follows from what the service's last
  // attempt left behind. With no knock answered there is no channel port yet, so the channel is
  // "not checked" and the one fault is not reported twice.
  gateway.SetAnswerKnock(false);
  ASSERT_EQ(service.Ctl("set-server-address " + address).exit_code, 0);
  EXPECT_NE(service.Ctl("auth").exit_code, 0);
  auto silent = service.Ctl("doctor");
  EXPECT_EQ(silent.exit_code, 1) << silent.out;
  EXPECT_EQ(
      Line(silent.out, "knock")
          .rfind("FAIL  knock: the gateway did not answer the service's knock at " + address, 0),
      0u)
      << silent.out;
  EXPECT_EQ(Line(silent.out, "channel").rfind("PASS  channel: not checked", 0), 0u) << silent.out;

  gateway.SetAnswerKnock(true);
  const std::string token_file = service.dir() + "/token.txt";
  // The file holds the token on its first line and the refresh token on the second. The expiry,
  // 4102444800, is the start of the year 2100, so the token does not run out during the test.
  brim::testsupport::WriteText(
      token_file,
      brim::testsupport::UnsignedJwt(R"({"user_name":"doc","exp":4102444800})") + "\nrefresh\n");
  auto up = service.Ctl("up " + address + " --no-tunnel --token " + token_file);
  ASSERT_EQ(up.exit_code, 0) << up.err;
  const std::string channel = "127.0.0.1:" + std::to_string(gateway.tls_port());
  auto open = service.Ctl("doctor");
  EXPECT_EQ(open.exit_code, 0) << open.out;
  EXPECT_EQ(Line(open.out, "knock").rfind("PASS  knock: the knock at " + address, 0), 0u)
      << open.out;
  EXPECT_EQ(Line(open.out, "channel"), "PASS  channel: open to " + channel + " (Connected)")
      << open.out;

  // New connections are refused from here on, and the failing `auth` moves the service out of its
  // connected state. Only then does the doctor probe the port, the same one that was open a moment
  // ago.
  gateway.SetAcceptConnections(false);
  EXPECT_NE(service.Ctl("auth").exit_code, 0);
  auto refused = service.Ctl("doctor --json");
  EXPECT_EQ(refused.exit_code, 1) << refused.out;
  const auto report = nlohmann::json::parse(refused.out);
  EXPECT_EQ(Verdict(report, "channel"), "FAIL") << refused.out;
  EXPECT_NE(refused.out.find(channel + " refuses connections"), std::string::npos) << refused.out;
  gateway.Stop();
}

// On Windows 7 the service's resolver needs UDP port 53 (here a test port): taken by another
// program at start-up, it stays off until the service restarts, even once the port is free.
TEST(DoctorSession, PortTakenOnWindowsSevenFailsUntilRestart) {
  const int port = FreePort();
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in any{};
  // Binding the wildcard address occupies the port on every local IPv4 address, so the service
  // collides whichever one it binds. The socket stays open until after the first doctor run.
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  // Read by the service's child process at its start.
  ::setenv("BRIM_LOCAL_DNS_PORT", std::to_string(port).c_str(),
           1);  // NOLINT(concurrency-mt-unsafe)
  // The product name must be in place before the process starts. Ctl() passes the same host root,
  // so brimctl sees Windows 7 too. The child keeps its own copy of the environment, so the
  // variable can be removed once the constructor returns.
  Service service("doctor_win7", [](const std::string& host) {
    brim::testsupport::WriteText(
        host + "/registry/HKLM/SOFTWARE/Microsoft/Windows NT/CurrentVersion/@ProductName",
        "REG_SZ\nWindows 7 Professional");
  });
  ::unsetenv("BRIM_LOCAL_DNS_PORT");  // NOLINT(concurrency-mt-unsafe)
  ASSERT_TRUE(service.Serving());

  // The brimctl runs below no longer have the port variable, yet the port must appear in their
  // output, so the doctor has to learn it another way.
  const std::string busy = "FAIL  local-resolver: UDP port " + std::to_string(port) +
                           " could not be bound when the service started";
  auto held = service.Ctl("doctor");
  EXPECT_EQ(held.exit_code, 1) << held.out;
  EXPECT_EQ(Line(held.out, "local-resolver").rfind(busy, 0), 0u) << held.out;
  EXPECT_NE(held.out.find("then restart brimcore"), std::string::npos) << held.out;
  EXPECT_EQ(Line(held.out, "nrpt-policy").rfind("PASS", 0), 0u) << held.out;

  ::close(holder);
  // A fresh attempt to bind would succeed now, so an unchanged verdict shows that the result from
  // start-up is what counts.
  auto freed = service.Ctl("doctor");
  EXPECT_EQ(Line(freed.out, "local-resolver").rfind(busy, 0), 0u) << freed.out;
}

// With no service there, the doctor says so and still checks what it can on its own.
TEST(DoctorSession, NoServiceIsAFailureNotAHang) {
  // The service lends its certificates and host root only. `--addr` and `--diag` point brimctl at
  // other ports, where nothing is expected to listen.
  Service service("doctor_none");
  ASSERT_TRUE(service.Serving());
  // Exit code 2 marks a command line that was rejected, as opposed to 1 for a check that failed.
  // 100000 days is refused, while the 3000 days of the next run are accepted.
  auto run = service.Ctl("--addr 127.0.0.1:" + std::to_string(FreePort()) + " --diag 127.0.0.1:" +
                         std::to_string(FreePort()) + " doctor --days 100000");
  EXPECT_EQ(run.exit_code, 2) << run.out << run.err;  // --days out of range: a usage error
  run = service.Ctl("--addr 127.0.0.1:" + std::to_string(FreePort()) +
                    " --diag 127.0.0.1:" + std::to_string(FreePort()) + " doctor --days 3000");
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_EQ(Line(run.out, "service").rfind("FAIL  service: the control API did not answer", 0), 0u)
      << run.out;
  // The test's certificates warn, and nothing else fails.
  EXPECT_EQ(Line(run.out, "certificates").rfind("WARN  certificates:", 0), 0u) << run.out;
  // A check that depends on the service passes as "not checked" when the service is away, so the
  // cause shows up as a single failure.
  EXPECT_EQ(Line(run.out, "knock"), "PASS  knock: not checked: the service did not answer");
}

}  // namespace
