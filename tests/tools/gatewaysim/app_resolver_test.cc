#include "tools/gatewaysim/app_resolver.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/command_run.h"

namespace brim::gatewaysim {
namespace {

// Runs dig (an independent client) against the resolver; its short answer or status line.
std::string Dig(int port, const std::string& name, const std::string& extra = "+short") {
  const std::string command = "dig @127.0.0.1 -p " + std::to_string(port) + " +time=2 +tries=1 " +
                              extra + " '" + name + "' A 2>&1";
  return testsupport::RunCommand(command).out;
}

TEST(AppResolverTest, NamesMatchExactlyOrBelowAWildcard) {
  const std::vector<std::string> names{"app.brim.test", "*.corp.brim.test"};
  struct Case {
    const char* name;
    bool matches;
  };
  // A wildcard covers names at any depth below it, but not corp.brim.test itself, and
  // xcorp.brim.test shows that the match must begin at a dot. Letter case and a final dot make no
  // difference.
  for (const Case& c : std::vector<Case>{{"app.brim.test", true},
                                         {"APP.Brim.Test.", true},
                                         {"x.app.brim.test", false},
                                         {"mail.corp.brim.test", true},
                                         {"a.b.corp.brim.test.", true},
                                         {"corp.brim.test", false},
                                         {"xcorp.brim.test", false},
                                         {"", false}}) {
    EXPECT_EQ(MatchesAppName(names, c.name), c.matches) << c.name;
  }
}

TEST(AppResolverTest, AnswersApplicationNamesAndRefusesTheRest) {
  AppResolver resolver;
  ASSERT_TRUE(
      resolver.Start("127.0.0.1", 0, {"app.brim.test", "*.corp.brim.test"}, "198.19.1.1").ok());
  ASSERT_GT(resolver.port(), 0);
  const std::string first = Dig(resolver.port(), "app.brim.test");
  // When dig isn't installed, the shell's own "not found" message ends up in the output, so this
  // stops with a useful hint.
  ASSERT_EQ(first.find("not found"), std::string::npos) << "dig is missing (package dnsutils)";
  EXPECT_EQ(first, "198.19.1.1\n");
  EXPECT_EQ(Dig(resolver.port(), "wiki.corp.brim.test"), "198.19.1.1\n");
  EXPECT_NE(Dig(resolver.port(), "www.example.com", "+noall +comments").find("NXDOMAIN"),
            std::string::npos);
  // Two names were answered; the NXDOMAIN reply isn't counted.
  EXPECT_EQ(resolver.answered(), 2);
  resolver.Stop();
}

}  // namespace
}  // namespace brim::gatewaysim
