// How the process layer finds a Windows tool's stand-in: $BRIM_TOOLS_PATH, then "hosttools/"
// beside the executable, then PATH; scripts run through "cmd /c" see the same folders first.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/posix/posix_backends.h"

namespace brim::platform::posix {
namespace {

namespace fs = std::filesystem;

// Checks which path ResolveCommand picks for a tool name, and that PosixProcessRunner runs the
// same pick. The fixture makes a temporary folder where scripts echoing a known word stand in for
// tools, and tests point BRIM_TOOLS_PATH at its subfolders. That variable belongs to the whole
// process, so the fixture saves it before a test and restores it afterwards.
Command Cmd(std::string program, std::vector<std::string> args) {
  Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  return command;
}

class ToolLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brim-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* old = std::getenv("BRIM_TOOLS_PATH");
    if (old != nullptr) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("BRIM_TOOLS_PATH", saved_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      ::unsetenv("BRIM_TOOLS_PATH");  // NOLINT(concurrency-mt-unsafe)
    }
    fs::remove_all(dir_);
  }
  std::string Script(const std::string& folder, const std::string& name, const std::string& says) {
    fs::create_directories(dir_ + "/" + folder);
    std::string path = dir_ + "/" + folder + "/" + name;
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run.
    std::ofstream(path) << "#!/bin/sh\necho " << says << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  static void SetToolsPath(const std::string& value) {
    ::setenv("BRIM_TOOLS_PATH", value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }
  static std::string Resolved(const Command& command) {
    auto argv = ResolveCommand(command);
    // A failed lookup becomes text that matches no path, so the comparison fails and shows the
    // reason.
    return argv.ok() ? argv->front() : "error: " + argv.message();
  }

  std::string dir_;
  // Empty means the variable was unset, which TearDown restores differently from a variable set to
  // "".
  std::optional<std::string> saved_;
};

TEST_F(ToolLookupTest, TheBuildsHostToolsAreFoundBesideTheExecutable) {
  ::unsetenv("BRIM_TOOLS_PATH");  // NOLINT(concurrency-mt-unsafe)
  const fs::path beside = fs::canonical("/proc/self/exe").parent_path() / "hosttools";
  for (const char* name : {"tasklist", "taskkill.exe", "taskkill"}) {
    SCOPED_TRACE(name);
    const std::string path = Resolved(Cmd(name, {}));
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(fs::canonical(path).parent_path(), fs::canonical(beside));
  }
}

TEST_F(ToolLookupTest, ToolsPathComesFirstInOrderWithExeFallback) {
  const std::string first = Script("one", "tasklist", "first");
  Script("two", "tasklist", "second");
  const std::string netsh = Script("two", "netsh", "netsh");
  // The doubled colon puts an empty entry between the folders; the search must pass over it and
  // still reach "two" for netsh.
  SetToolsPath(dir_ + "/one::" + dir_ + "/two");
  EXPECT_EQ(Resolved(Cmd("tasklist", {})), first);
  // Both the Windows folder and ".exe" are dropped before the match, leaving "netsh".
  EXPECT_EQ(Resolved(Cmd("C:\\Windows\\System32\\netsh.exe", {})), netsh);
  // Names the folders do not hold still come from PATH.
  EXPECT_EQ(fs::path(Resolved(Cmd("sh", {}))).filename(), "sh");

  PosixProcessRunner runner;
  auto direct = runner.Run(Cmd("tasklist", {}));
  ASSERT_TRUE(direct.ok()) << direct.message();
  EXPECT_EQ(direct->out, "first\n");
  auto scripted = runner.Run(Cmd("cmd.exe", {"/c", "tasklist", "&&", "netsh"}));
  ASSERT_TRUE(scripted.ok()) << scripted.message();
  EXPECT_EQ(scripted->out, "first\nnetsh\n");
}

TEST_F(ToolLookupTest, EmptyEntriesNeverMeanTheWorkingDirectory) {
  Script("cwd", "brim-lookup-probe", "cwd");
  SetToolsPath("::");
  const fs::path old = fs::current_path();
  fs::current_path(dir_ + "/cwd");
  const auto argv = ResolveCommand(Cmd("brim-lookup-probe", {}));
  // Restored before the assertions, since a failing ASSERT returns at once and would leave later
  // tests in a folder TearDown deletes.
  fs::current_path(old);
  ASSERT_FALSE(argv.ok());
  EXPECT_EQ(argv.error().code, kNotFound);
}

}  // namespace
}  // namespace brim::platform::posix
