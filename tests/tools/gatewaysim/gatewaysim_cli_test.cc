// The simulator's command line: every option described, anything else a usage error.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/command_run.h"

namespace {

// Its `out` holds standard output and error together.
brim::testsupport::CommandRun Gatewaysim(const std::string& args) {
  return brim::testsupport::RunCommand(GATEWAYSIM_PATH " " + args + " 2>&1 </dev/null");
}

TEST(GatewaysimCli, HelpDescribesEveryOption) {
  const auto help = Gatewaysim("--help");
  ASSERT_EQ(help.exit_code, 0) << help.out;
  EXPECT_EQ(help.out.rfind("usage: gatewaysim --cert FILE", 0), 0U) << help.out;
  for (const std::string line :
       {"--cert FILE ", "--key FILE ", "--host ADDR ", "--udp-port N ", "--tls-port N ",
        "--knock-reply FILE ", "--token-reply FILE ", "--vpn-port N ", "--vpn-net CIDR ",
        "--vpn-apps NET,... ", "--openvpn PATH ", "--app-addr HOST:PORT ",
        "--vpn-app-names NAME,... ", "--dns-addr HOST:PORT ", "--print-token NAME "}) {
    // The option, then blanks, then words saying what it does.
    const auto at = help.out.find("\n  " + line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << help.out;
    const auto text = help.out.find_first_not_of(' ', at + 3 + line.size());
    EXPECT_NE(help.out[text], '\n') << line << " has no description";
  }
  EXPECT_EQ(Gatewaysim("help").out, help.out);
  EXPECT_EQ(Gatewaysim("--host 127.0.0.1 -h").exit_code, 0);
}

TEST(GatewaysimCli, WhatIsNotAnOptionIsAUsageError) {
  const std::string oversized(20000, 'x');
  struct Case {
    std::string args;
    std::string says;
  } cases[] = {
      {"--udp-prot 4500", "unknown option --udp-prot; did you mean --udp-port?"},
      {"--cert c --key k --vpnport 1194", "did you mean --vpn-port?"},
      {"-knock-replay f", "did you mean --knock-reply?"},
      {"--bogus 1", "unknown option --bogus (`gatewaysim --help` describes every option)"},
      {"--" + oversized + " 1", "(`gatewaysim --help` describes every option)"},
      {"--cert", "--cert needs a value (FILE)"},
      {"--cert a --cert b", "--cert given twice"},
      {"stray", "unexpected argument \"stray\""},
      {"--host 127.0.0.1", "--cert and --key are needed"},
      {"--cert c --key k --udp-port 70000",
       "--udp-port takes a port from 0 to 65535, not \"70000\""},
      {"--cert c --key k --tls-port=-1", "--tls-port takes a port from 0 to 65535"},
      {"--print-token alice --host 127.0.0.1", "--print-token takes no other option"},
      {"--print-token ''", "--print-token needs a user name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 80));
    const auto run = Gatewaysim(c.args);
    EXPECT_EQ(run.exit_code, 2) << run.out.substr(0, 2000);
    EXPECT_EQ(run.out.rfind("gatewaysim: ", 0), 0U) << run.out.substr(0, 2000);
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out.substr(0, 2000);
    EXPECT_NE(run.out.find("\nusage: gatewaysim --cert FILE"), std::string::npos);
    EXPECT_LT(run.out.size(), 1000U) << "what is wrong, and the usage";
  }
}

}  // namespace
