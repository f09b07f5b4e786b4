#include "tools/hosttools/tapctl_args.h"

#include <gtest/gtest.h>

namespace brim::hosttools {
namespace {

TEST(TapctlArgsTest, AcceptsTheServicesCommandLinesOnly) {
  using Action = TapctlRequest::Action;
  struct Case {
    std::vector<std::string> args;
    bool ok;
    Action action = Action::kCreate;
    std::string name = {};
  };
  const std::string adapter = "Tarnwick ZTNA Client Adapter";
  const std::vector<Case> cases = {
      {{"create", "--name", adapter, "--hwid", "wintun"}, true, Action::kCreate, adapter},
      {{"create", "--hwid", "wintun", "--name", adapter}, true, Action::kCreate, adapter},
      {{"create", "--name", adapter}, true, Action::kCreate, adapter},
      {{"delete", adapter}, true, Action::kDelete, adapter},
      {{}, false},
      {{"list"}, false},
      {{"create"}, false},
      {{"create", "--name"}, false},
      {{"create", "--name", ""}, false},
      {{"create", "--name", "a\nb"}, false},
      {{"create", "--name", std::string(256, 'a')}, false},
      {{"create", "--name", adapter, "--hwid", "root\\tap0901"}, false},
      {{"create", "--name", adapter, "--bogus"}, false},
      {{"delete"}, false},
      {{"delete", adapter, "extra"}, false},
      {{"delete", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto request = ParseTapctlArgs(c.args);
    ASSERT_EQ(request.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(request->action, c.action);
    EXPECT_EQ(request->name, c.name);
  }
}

}  // namespace
}  // namespace brim::hosttools
