#include "tools/gatewaysim/vpn_server.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>

#include "daemon/service/session/messages.h"
#include "tests/support/eventually.h"
#include "tests/support/test_pki.h"

namespace brim::gatewaysim {
namespace {

using namespace std::chrono_literals;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

CertPtr ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), X509_free);
  BIO_free(bio);
  return cert;
}

KeyPtr ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  KeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(bio);
  return key;
}

// Verifies `leaf` against `ca` alone, for the given purpose (X509_PURPOSE_SSL_SERVER/CLIENT).
bool Verifies(const std::string& leaf_pem, const std::string& ca_pem, int purpose) {
  auto leaf = ReadCert(leaf_pem);
  auto ca = ReadCert(ca_pem);
  if (!leaf || !ca) return false;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), ca.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  return X509_verify_cert(ctx.get()) == 1;
}

class VpnPkiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = MakeVpnPki();
    ASSERT_TRUE(made.ok()) << made.message();
    pki_ = new VpnPki(std::move(made.value()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static VpnPki* pki_;
};
VpnPki* VpnPkiTest::pki_ = nullptr;

TEST_F(VpnPkiTest, CertificatesChainToTheCaForTheirRoleOnly) {
  EXPECT_TRUE(Verifies(pki_->server_cert, pki_->ca_cert, X509_PURPOSE_SSL_SERVER));
  EXPECT_TRUE(Verifies(pki_->client_cert, pki_->ca_cert, X509_PURPOSE_SSL_CLIENT));
  // The client's certificate must not pass where the client checks for a server
  // (remote-cert-tls server), or one client could pose as the gateway to another.
  EXPECT_FALSE(Verifies(pki_->client_cert, pki_->ca_cert, X509_PURPOSE_SSL_SERVER));
  EXPECT_FALSE(Verifies(pki_->server_cert, pki_->ca_cert, X509_PURPOSE_SSL_CLIENT));
}

TEST_F(VpnPkiTest, EachRunHasItsOwnTrust) {
  auto other = MakeVpnPki();
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(Verifies(other->client_cert, pki_->ca_cert, X509_PURPOSE_SSL_CLIENT));
  EXPECT_FALSE(Verifies(pki_->server_cert, other->ca_cert, X509_PURPOSE_SSL_SERVER));
  EXPECT_NE(other->ta_key, pki_->ta_key);
  // A CA from elsewhere does not vouch for this PKI's certificates either.
  auto stranger = testsupport::MakeCa("stranger");
  EXPECT_FALSE(Verifies(pki_->client_cert, stranger.cert, X509_PURPOSE_SSL_CLIENT));
}

TEST_F(VpnPkiTest, KeysBelongToTheirCertificates) {
  auto server = ReadCert(pki_->server_cert);
  auto client = ReadCert(pki_->client_cert);
  auto server_key = ReadKey(pki_->server_key);
  auto client_key = ReadKey(pki_->client_key);
  ASSERT_TRUE(server && client && server_key && client_key);
  EXPECT_EQ(X509_check_private_key(server.get(), server_key.get()), 1);
  EXPECT_EQ(X509_check_private_key(client.get(), client_key.get()), 1);
  EXPECT_NE(X509_check_private_key(client.get(), server_key.get()), 1);
  // Unencrypted PKCS#8, which openvpn reads without a passphrase prompt.
  EXPECT_EQ(pki_->client_key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
}

TEST_F(VpnPkiTest, TlsAuthKeyIsAnOpenVpnStaticKey) {
  static const std::regex kFormat(
      "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n"
      "([0-9a-f]{32}\n){16}-----END OpenVPN Static key V1-----\n");
  EXPECT_TRUE(std::regex_match(pki_->ta_key, kFormat)) << pki_->ta_key;
}

TEST(StaticKeyTextTest, WritesBytesAsHexSixteenToALine) {
  std::string key(256, '\0');
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i);
  std::string text = StaticKeyText(key);
  EXPECT_NE(text.find("\n000102030405060708090a0b0c0d0e0f\n"), std::string::npos);
  EXPECT_NE(text.find("\nf0f1f2f3f4f5f6f7f8f9fafbfcfdfeff\n-----END"), std::string::npos);
}

TEST(Ipv4NetTest, ParsesAlignedNetworksOnly) {
  struct Case {
    std::string text;
    bool ok;
    std::string address;
    std::string mask;
  };
  const Case cases[] = {
      {"198.19.0.0/24", true, "198.19.0.0", "255.255.255.0"},
      {"198.19.1.1/32", true, "198.19.1.1", "255.255.255.255"},
      {"0.0.0.0/0", true, "0.0.0.0", "0.0.0.0"},
      {"10.0.0.0/8", true, "10.0.0.0", "255.0.0.0"},
      {"198.19.1.1/24", false, "", ""},  // host bits set
      {"198.19.1.0/33", false, "", ""},
      {"198.19.1.0/", false, "", ""},
      {"198.19.1.0/-1", false, "", ""},
      {"198.19.1.0/2 4", false, "", ""},
      {"198.19.1.0", false, "", ""},
      {"fd00::/64", false, "", ""},
      {"app.example/24", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto net = ParseIpv4Net(c.text);
    ASSERT_EQ(net.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(net->AddressText(), c.address);
    EXPECT_EQ(net->MaskText(), c.mask);
  }
}

TEST(VpnOptionsTest, RefusesWhatOpenvpnOrTheClientCannotUse) {
  struct Case {
    std::string name;
    VpnOptions options;
    bool ok;
  };
  auto with = [](auto change) {
    VpnOptions options;
    options.host = "198.18.0.1";
    options.app_networks = {"198.19.1.0/24"};
    change(options);
    return options;
  };
  const Case cases[] = {
      {"defaults", with([](VpnOptions&) {}), true},
      {"smallest pool", with([](VpnOptions& o) { o.network = "198.19.0.0/29"; }), true},
      {"no room for a pool", with([](VpnOptions& o) { o.network = "198.19.0.0/30"; }), false},
      {"too wide", with([](VpnOptions& o) { o.network = "198.0.0.0/7"; }), false},
      {"host name", with([](VpnOptions& o) { o.host = "gw.example"; }), false},
      {"IPv6 host", with([](VpnOptions& o) { o.host = "::1"; }), false},
      {"no port", with([](VpnOptions& o) { o.port = 0; }), false},
      {"bad app network", with([](VpnOptions& o) {
         o.app_networks = {"198.19.1.0/24", "x/24"};
       }),
       false},
      // A line break in an app network would add a line of its own to the server's file.
      {"app network with a newline",
       with([](VpnOptions& o) { o.app_networks = {"198.19.1.0/24\nscript-security 2"}; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckVpnOptions(c.options).ok(), c.ok);
  }
}

TEST(VpnServerConfigTest, ServesTheTunnelTheClientExpects) {
  VpnOptions options;
  options.host = "198.18.0.1";
  options.port = 1195;
  options.network = "198.19.0.0/24";
  options.app_networks = {"198.19.1.0/24", "198.19.2.7/32"};
  std::string config = RenderServerConfig(options, "/tmp/x");
  for (const char* line :
       {"\nlocal 198.18.0.1\n", "\nport 1195\n", "\nproto udp\n", "\ntopology subnet\n",
        "\nserver 198.19.0.0 255.255.255.0\n", "\npush \"route 198.19.1.0 255.255.255.0\"\n",
        "\npush \"route 198.19.2.7 255.255.255.255\"\n",
        // The client says key-direction 1 and AES-256-GCM; the server must be the other end.
        "\ntls-auth /tmp/x/ta.key 0\n", "\ncipher AES-256-GCM\n", "\nca /tmp/x/ca.pem\n",
        "\ncert /tmp/x/server.pem\n", "\nkey /tmp/x/server.key\n"}) {
    EXPECT_NE(config.find(line), std::string::npos) << line << "\nin:\n" << config;
  }
  EXPECT_EQ(FirstClientAddress(options), "198.19.0.2");
}

TEST(VpnTokenReplyTest, ClientParsesTheEndpointAndRoutes) {
  auto pki = MakeVpnPki();
  ASSERT_TRUE(pki.ok());
  VpnOptions options;
  options.host = "198.18.0.1";
  options.port = 1194;
  options.network = "198.19.0.0/24";
  options.app_networks = {"198.19.1.0/24", "198.19.2.7/32"};
  ::protocol::AuthTokenResp reply;
  reply.set_browserpolicy("{\"kept\":true}");
  reply.mutable_config()->set_apps("old.example");
  FillTokenReply(options, *pki, reply);

  EXPECT_EQ(reply.vpnclientcert(), pki->client_cert);
  EXPECT_EQ(reply.vpnclientkey(), pki->client_key);
  EXPECT_EQ(reply.vpnservercacert(), pki->ca_cert);
  EXPECT_EQ(reply.vpnservertakey(), pki->ta_key);
  EXPECT_EQ(reply.browserpolicy(), "{\"kept\":true}");
  EXPECT_EQ(reply.config().clientaddress(), "198.19.0.2");

  // Read back the way the service reads a token reply.
  auto remotes = session::parseGwAddress({reply.config().gwaddress()}, "udp");
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_EQ(remotes[0].Host, "198.18.0.1");
  EXPECT_EQ(remotes[0].Port, 1194);
  auto apps = session::parseApps(reply.config().apps());
  EXPECT_TRUE(apps.domains.empty());
  ASSERT_EQ(apps.routes.size(), 2u);
  EXPECT_EQ(apps.routes[0].Ip, "198.19.1.0");
  EXPECT_EQ(apps.routes[0].Mask, "255.255.255.0");
  EXPECT_EQ(apps.routes[1].Ip, "198.19.2.7");
  EXPECT_EQ(apps.routes[1].Mask, "255.255.255.255");
}

// The server process is supervised the same way whatever the program is: a stand-in that says
// it is ready and then waits shows the supervision without needing root for a real server.
class VpnServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("vpn-server-test");
    fake_ = dir_ + "/openvpn";
    testsupport::WriteText(fake_,
                           "#!/bin/sh\n"
                           "echo \"config: $2\"\n"
                           "echo 'Initialization Sequence Completed'\n"
                           "exec sleep 30\n");
    ASSERT_EQ(::chmod(fake_.c_str(), 0755), 0);
    options_.host = "127.0.0.1";
    options_.app_networks = {"198.19.1.0/24"};
    options_.openvpn = fake_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static bool Alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

  static bool WaitFor(const std::function<bool()>& done) { return testsupport::Eventually(done); }

  std::string dir_;
  std::string fake_;
  VpnOptions options_;
};

TEST_F(VpnServerProcessTest, KeepsItsFilesPrivate) {
  VpnServer server(options_);
  ASSERT_TRUE(server.Start().ok());
  ASSERT_TRUE(server.WaitReady(5s));
  struct stat st {};
  ASSERT_EQ(::stat(server.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"ca.pem", "server.pem", "server.key", "ta.key", "server.conf"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::stat((server.dir() + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The client's own key is only handed out in the token reply, never left on the gateway.
  for (const auto& entry : std::filesystem::directory_iterator(server.dir())) {
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(server.pki().client_key), std::string::npos) << entry.path();
  }
  std::string folder = server.dir();
  server.Stop();
  EXPECT_TRUE(std::filesystem::exists(folder));
}

TEST_F(VpnServerProcessTest, StaysDownWhenKilledUntilRestarted) {
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  options_.on_line = [&](const std::string& line) {
    std::lock_guard lock(lines_mutex);
    lines.push_back(line);
  };
  auto server = std::make_unique<VpnServer>(options_);
  ASSERT_TRUE(server->Start().ok());
  ASSERT_TRUE(server->WaitReady(5s));
  auto first = server->state();
  ASSERT_TRUE(Alive(first.pid));
  EXPECT_EQ(::getpgid(first.pid), first.pid);  // its own group, so the group can be ended
  {
    std::lock_guard lock(lines_mutex);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "config: " + server->dir() + "/server.conf");
  }

  ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return server->state().exits == 1; }));
  auto down = server->state();
  EXPECT_EQ(down.pid, -1);
  EXPECT_FALSE(down.ready);
  EXPECT_EQ(down.last_exit, "killed by signal 9");
  // Two more rounds of the supervisor without a child: a restart of its own would have come.
  const int idle = down.idle_rounds;
  ASSERT_TRUE(WaitFor([&] {
    const auto now = server->state();
    return now.idle_rounds >= idle + 2 || now.starts > 1;
  }));
  EXPECT_EQ(server->state().starts, 1);  // no restart of its own

  server->Restart();
  ASSERT_TRUE(WaitFor([&] { return server->state().starts == 2 && server->state().ready; }));
  int second = server->state().pid;
  EXPECT_NE(second, first.pid);
  ASSERT_TRUE(Alive(second));

  // Restarting a running server replaces the process.
  server->Restart();
  ASSERT_TRUE(WaitFor([&] { return server->state().starts == 3 && server->state().ready; }));
  EXPECT_TRUE(WaitFor([&] { return !Alive(second); }));
  int third = server->state().pid;

  std::string folder = server->dir();
  server.reset();
  EXPECT_FALSE(Alive(third));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(VpnServerProcessTest, RefusesToStartWithoutOpenvpnOrWithBadOptions) {
  options_.openvpn = dir_ + "/missing";
  VpnServer missing(options_);
  auto started = missing.Start();
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.message().find("openvpn"), std::string::npos);
  EXPECT_TRUE(missing.dir().empty());

  options_.openvpn = fake_;
  options_.network = "198.19.0.1/24";
  VpnServer bad(options_);
  EXPECT_FALSE(bad.Start().ok());
  // Refused before anything ran: no child was started, so none can become ready.
  EXPECT_EQ(bad.state().starts, 0);
  EXPECT_FALSE(bad.WaitReady(0ms));
}

}  // namespace
}  // namespace brim::gatewaysim
