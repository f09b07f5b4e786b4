// Test surroundings for the gateway session: fake platform seeded as a Windows 10 64-bit
// machine, the logger writing to a file the test can read, fixed waits shrunk, and a test CA
// trusted through SSL_CERT_FILE.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "daemon/lib/timing/timing.h"
#include "daemon/logger/logger.h"
#include "platform/fake/fake_host.h"
#include "platform/host.h"
#include "tests/support/test_pki.h"

namespace brim::sessiontest {

class LogCapture {
 public:
  LogCapture() {
    dir_ = testsupport::MakeTempDir("brim-session-log");
    path_ = dir_ + "/test.log";
    logger::ResetLoggerFile(path_, logger::Settings{100, 0, 0});
    logger::SetLevel(logger::Level::kInfo);
  }
  ~LogCapture() { logger::ResetToStderr(); }

  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool Contains(const std::string& needle) const {
    return Text().find(needle) != std::string::npos;
  }
  size_t Count(const std::string& needle) const {
    std::string text = Text();
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++count;
    }
    return count;
  }

 private:
  std::string dir_;
  std::string path_;
};

// A Windows 10 64-bit machine on the fakes.
inline void SeedWindows(platform::fake::FakeHost& fakes,
                        const std::string& product = "Windows 10 Pro") {
  auto key = fakes.registry.CreateKey("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  if (key.ok()) {
    (void)(*key)->SetString("ProductName", product);
    (void)(*key)->SetString("CurrentBuildNumber", "19045");
  }
  auto crypto = fakes.registry.CreateKey("SOFTWARE\\Microsoft\\Cryptography");
  if (crypto.ok())
    (void)(*crypto)->SetString("MachineGuid", "0f8fad5b-d9cb-469f-a165-70867728950e");
  fakes.system.SetHostName(std::string("desk-01"));
  fakes.device.SetBits(64);
}

// The gateway's PKI: a CA trusted through SSL_CERT_FILE (set before the first TLS use in the
// process) and a server certificate for `name`.
struct GatewayPki {
  testsupport::Pem ca;
  testsupport::Pem server;
  std::string ca_file;

  static const GatewayPki& Get() {
    static const GatewayPki pki = [] {
      GatewayPki p;
      p.ca = testsupport::MakeCa("Gateway Test CA");
      testsupport::CertSpec cert_spec;
      cert_spec.common_name = "gw.test";
      cert_spec.dns_names = {"gw.test", "localhost"};
      cert_spec.ip_addresses = {"127.0.0.1"};
      p.server = testsupport::IssueCert(p.ca, cert_spec);
      p.ca_file = testsupport::MakeTempDir("brim-gw-ca") + "/ca.pem";
      testsupport::WriteText(p.ca_file, p.ca.cert);
      setenv("SSL_CERT_FILE", p.ca_file.c_str(), 1);
      return p;
    }();
    return pki;
  }
};

}  // namespace brim::sessiontest
