// Gateway and portal trust: roots handed over as DER, OpenSSL's default verify paths, and a
// libcurl request to a real HTTPS server on 127.0.0.1.
#include "daemon/service/common/utils/trust.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "tests/support/test_pki.h"
#include "tools/gatewaysim/portal_sim.h"

namespace brim::utils {
namespace {

using testsupport::CertSpec;
using testsupport::Pem;

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The BIO reads `pem` in place, so the string has to live only until this returns; the certificate
// is a parsed object of its own. Text that is no PEM certificate gives a null pointer, which the
// callers do not check.
X509Ptr FromPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

std::string Der(const std::string& pem) {
  auto cert = FromPem(pem);
  unsigned char* out = nullptr;
  // With `out` null, i2d_X509 allocates the buffer itself and points `out` at it. The bytes are
  // copied into the string before OPENSSL_free releases them.
  const int size = i2d_X509(cert.get(), &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(size));
  OPENSSL_free(out);
  return der;
}

// Whether the context's store makes a chain for `leaf_pem` (names are checked elsewhere).
bool Verifies(SSL_CTX* ctx, const std::string& leaf_pem) {
  auto leaf = FromPem(leaf_pem);
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  // The store context only borrows the store and the leaf, so both must outlive it. The last
  // argument passes no intermediates: the leaf has to chain through certificates already in the
  // store.
  X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(ctx), leaf.get(), nullptr);
  // X509_verify_cert returns 1 for a good chain and 0 or a negative number otherwise, so an
  // internal error counts as not verified.
  const bool ok = X509_verify_cert(check) == 1;
  X509_STORE_CTX_free(check);
  return ok;
}

// Sets (or, with nullopt, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied at once, because the setenv below may invalidate the pointer getenv returned. A
    // variable that was set but empty is saved as an empty string, so the destructor sets it again
    // instead of removing it.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a bare pointer and used again in the destructor, so the name must outlive the object;
  // a string literal does.
  const char* name_;
  std::optional<std::string> saved_;
};

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("brim-trust");
    testsupport::WriteText(dir_ + "/ca.pem", ca_.cert);
    // Serves as SSL_CERT_DIR, so that the machine's own certificate directory adds no roots to a
    // test.
    std::filesystem::create_directories(dir_ + "/empty");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Pem ca_ = testsupport::MakeCa("trust test ca");
  Pem other_ca_ = testsupport::MakeCa("someone else");
  // Signed with `ca_`, so it must be declared after it: members are initialised in declaration
  // order.
  Pem leaf_ = testsupport::IssueCert(ca_, CertSpec{"127.0.0.1", {"localhost"}, {"127.0.0.1"}});
  std::string dir_;
};

TEST_F(TrustTest, RootsHandedOverAsDerAreTrustedAndJunkIsSkipped) {
  const std::string ca = Der(ca_.cert);
  // One usable root is enough for success, and a list without any, even an empty one, is a
  // failure. An entry must be one certificate and nothing more: `ca + "x"` starts with a whole one
  // and is still refused.
  const struct {
    const char* name;
    std::vector<std::string> roots;
    bool ok;
  } cases[] = {
      {"the root", {ca}, true},
      {"junk before the root", {"not a certificate", "", ca}, true},
      {"root and another", {Der(other_ca_.cert), ca}, true},
      {"only junk", {"not a certificate", ""}, false},
      {"trailing bytes", {ca + "x"}, false},
      {"cut short", {ca.substr(0, ca.size() / 2)}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    EXPECT_EQ(AddTrustedRoots(ctx.get(), c.roots).ok(), c.ok);
    EXPECT_EQ(Verifies(ctx.get(), leaf_.cert), c.ok);
  }
  // Success means that a root was added, not that a given leaf chains to it: the other CA is
  // accepted, yet this leaf still fails.
  SslCtxPtr only_other(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(AddTrustedRoots(only_other.get(), {Der(other_ca_.cert)}).ok());
  EXPECT_FALSE(Verifies(only_other.get(), leaf_.cert));
}

TEST_F(TrustTest, ContextTrustsWhatSslCertFileNames) {
  ScopedEnv dir("SSL_CERT_DIR", dir_ + "/empty");
  {
    ScopedEnv file("SSL_CERT_FILE", dir_ + "/ca.pem");
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(UseSystemTrust(ctx.get()).ok());
    EXPECT_TRUE(Verifies(ctx.get(), leaf_.cert));
  }
  {
    // A bundle that does not exist is no error for UseSystemTrust; the context just ends up
    // without the test CA.
    ScopedEnv file("SSL_CERT_FILE", dir_ + "/missing.pem");
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(UseSystemTrust(ctx.get()).ok());
    EXPECT_FALSE(Verifies(ctx.get(), leaf_.cert)) << "a test CA is never trusted by default";
  }
  // Null handles must come back as a failed status, here for OpenSSL and below for libcurl.
  EXPECT_FALSE(UseSystemTrust(static_cast<SSL_CTX*>(nullptr)).ok());
  platform::CurlLibrary curl;
  auto api = curl.Api();
  ASSERT_TRUE(api.ok()) << api.message();
  EXPECT_FALSE(UseSystemTrust(**api, nullptr).ok());
}

TEST_F(TrustTest, CurlRequestTrustsTheBundleTheEnvironmentNames) {
  gatewaysim::PortalSim portal(leaf_.cert, leaf_.key);
  const int port = portal.Start();
  ASSERT_GT(port, 0);
  const std::string url =
      "https://127.0.0.1:" + std::to_string(port) + std::string(gatewaysim::kPortalLogoutPath);
  platform::CurlLibrary library;
  auto loaded = library.Api();
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  const platform::CurlApi& api = **loaded;
  // Each call takes a fresh handle, so the trust set for one case cannot reach the next, and the
  // environment in force at the call decides. EXPECT is used because ASSERT's bare return does not
  // compile in a lambda that returns a value.
  auto request = [&]() {
    CURL* curl = api.easy_init();
    EXPECT_TRUE(UseSystemTrust(api, curl).ok());
    api.easy_setopt(curl, CURLOPT_URL, url.c_str());
    api.easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    api.easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    // The unary plus turns the lambda into a plain function pointer, the form curl expects from a
    // variadic argument. Returning the full size says the body was consumed; any other count would
    // end the transfer with a write error.
    api.easy_setopt(
        curl, CURLOPT_WRITEFUNCTION,
        +[](char*, size_t size, size_t count, void*) { return size * count; });
    const CURLcode rc = api.easy_perform(curl);
    api.easy_cleanup(curl);
    return rc;
  };
  ScopedEnv dir("SSL_CERT_DIR", dir_ + "/empty");
  // CURL_CA_BUNDLE wins over SSL_CERT_FILE: the third case still succeeds although its
  // SSL_CERT_FILE names a file that was never created.
  const struct {
    const char* name;
    std::optional<std::string> curl_bundle;
    std::optional<std::string> ssl_file;
    CURLcode expected;
  } cases[] = {
      {"CURL_CA_BUNDLE", dir_ + "/ca.pem", std::nullopt, CURLE_OK},
      {"SSL_CERT_FILE", std::nullopt, dir_ + "/ca.pem", CURLE_OK},
      {"CURL_CA_BUNDLE first", dir_ + "/ca.pem", dir_ + "/empty/none.pem", CURLE_OK},
      {"empty CURL_CA_BUNDLE falls through", "", dir_ + "/ca.pem", CURLE_OK},
      {"neither: the default bundle does not know the test CA", std::nullopt, std::nullopt,
       CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both guards must live across request(); they restore the old values before the next case
    // sets its own.
    ScopedEnv bundle("CURL_CA_BUNDLE", c.curl_bundle);
    ScopedEnv file("SSL_CERT_FILE", c.ssl_file);
    EXPECT_EQ(request(), c.expected);
  }
  portal.Stop();
}

}  // namespace
}  // namespace brim::utils
