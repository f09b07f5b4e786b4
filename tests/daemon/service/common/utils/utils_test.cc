/*
 * Tests the service's general helpers: process listing and killing, log path, path joining, file
 * writing and error logging. Commands go to the fake host, which returns prepared output and
 * records the arguments. Files and the log are real and live in a temporary folder made for each
 * test. SetUp points the logger there, so a test can read back through LogText what a helper
 * logged.
 */
#include "daemon/service/common/utils/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/logger/logger.h"
#include "daemon/service/state/state.h"
#include "platform/fake/fake_host.h"
#include "tests/support/file_text.h"
#include "tests/support/test_pki.h"

namespace brim::utils {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) { return testsupport::ReadFileText(path); }

// Loads a saved tasklist output. An image name or "System" in these files is what the process
// tests search for, so a change to a file can change their results.
std::string Fixture(const std::string& name) {
  return ReadFile(std::string(BRIM_FIXTURE_DIR) + "/windows/tasklist/" + name);
}

class UtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("utils");
    log_ = (fs::path(dir_) / "test.log").string();
    logger::ResetLoggerFile(log_, logger::Settings{});
    // The files are created on the real file system, so paths have to be joined with "/". The
    // JoinPath test switches to a backslash, as it works on text alone.
    fakes_.system.SetPathSeparator("/");
    // As the logging set-up keeps it.
    state::SystemDrive.Set(dir_ + "/C:");
  }
  // The logger leaves the file before its folder is removed. The flags and the system drive are
  // shared state and would otherwise reach the next test.
  void TearDown() override {
    logger::ResetToStderr();
    state::Flags.Set(state::Options{});
    state::SystemDrive.Set("");
    // With an error code remove_all reports a failure here instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string LogText() { return ReadFile(log_); }

  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_{fakes_.host()};
  std::string dir_;
  std::string log_;
};

TEST_F(UtilsTest, IsProcessExistMatchesAnySubstringOfAListingWord) {
  struct Case {
    const char* fixture;
    const char* name;
    bool want;
  };
  // A name matches as part of any word from the first "System" on, so "QorPylon" is found through
  // the helper's image name and "7420" through a number. "Image" stands before that point and is
  // not found.
  const Case cases[] = {
      {"win10_ui_helper_running.txt", "QorPylon", true},  // QorPylonHelper.exe
      {"win10_ui_helper_running.txt", "QorPylonHelper.exe", true},
      {"win10_ui_helper_running.txt", "BrimBrowser", false},
      {"win10_ui_helper_running.txt", "7420", true},  // any column matches
      {"win10_ui_not_running.txt", "QorPylon", false},
      {"win10_ui_not_running.txt", "explorer", true},
      // Words before the first "System" are not looked at.
      {"win10_ui_not_running.txt", "Image", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " / " + c.name);
    platform::ProcessOutput out;
    out.exit_code = 0;
    out.out = Fixture(c.fixture);
    // Replaces the output set by the previous case, since the command and its arguments are the
    // same.
    fakes_.process.SetOutput("cmd", {"/C", "tasklist"}, out);
    auto got = IsProcessExist(c.name);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(got.value(), c.want);
  }
  auto commands = fakes_.process.CommandsFor("cmd");
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands[0].args, (std::vector<std::string>{"/C", "tasklist"}));
}

// Without "System" the output cannot be taken for a listing, so the answer is an error and not
// "not running". A caller has to check ok() before it uses the value.
TEST_F(UtilsTest, IsProcessExistWithoutSystemInTheListingIsUnknownAndTheProcessGoesOn) {
  platform::ProcessOutput denied;
  denied.exit_code = 1;
  denied.out = Fixture("win10_access_denied.txt");
  fakes_.process.SetOutput("cmd", {"/C", "tasklist"}, denied);
  auto got = IsProcessExist("QorPylon");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.message().find("no find"), std::string::npos);

  // The listing command cannot even start: same answer.
  fakes_.process.SetFailure("cmd", MakeError("not found", kNotFound));
  EXPECT_FALSE(IsProcessExist("QorPylon").ok());
  EXPECT_NE(LogText().find("[ERRO] no find"), std::string::npos);
}

// The listing holds the name as four GB18030 bytes and the search uses six UTF-8 bytes. They can
// match only if the output is decoded before it is searched.
TEST_F(UtilsTest, IsProcessExistDecodesAChineseListing) {
  // tasklist on a Chinese Windows: GB18030 header and an image name with Chinese characters.
  const std::string name_gb = "\xc6\xf4\xb6\xaf.exe";  // "启动.exe"
  platform::ProcessOutput out;
  out.exit_code = 0;
  out.out =
      "\r\n\xd3\xb3\xcf\xf1\xc3\xfb\xb3\xc6   PID\r\n"
      "System                           4\r\n" +
      name_gb + "                      4711\r\n";
  fakes_.process.SetOutput("cmd", {"/C", "tasklist"}, out);
  fakes_.process.SetOutputEncoding(platform::TextEncoding::kGb18030);
  auto got = IsProcessExist("\xe5\x90\xaf\xe5\x8a\xa8");  // "启动" in UTF-8
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_TRUE(got.value());
}

// taskkill reports failure with code 128 here, and KillProcess still returns normally. Exactly one
// command shows that it does not try again.
TEST_F(UtilsTest, KillProcessRunsTaskkillByImageName) {
  fakes_.process.SetProgramOutput("taskkill.exe", platform::ProcessOutput{128, "", "ERROR", false});
  KillProcess("OvBrimVPNService.exe");
  auto commands = fakes_.process.CommandsFor("taskkill.exe");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].args, (std::vector<std::string>{"/f", "/im", "OvBrimVPNService.exe"}));
}

// Without an option the path is built below the system drive, and with logPath set that folder is
// used directly. The option ends in a slash and the expected path has a single one, so no second
// separator is added.
TEST_F(UtilsTest, GetLogPathUsesTheSystemDriveOrTheOptionAndCreatesTheFolder) {
  std::string path = GetLogPath();
  EXPECT_EQ(path, dir_ + "/C:/QorPylonCoreservice/log/BrimClientCoreService.log");
  EXPECT_TRUE(fs::is_directory(dir_ + "/C:/QorPylonCoreservice/log"));

  state::Options flags;
  flags.logPath = dir_ + "/logs/";
  state::Flags.Set(flags);
  EXPECT_EQ(GetLogPath(), dir_ + "/logs/BrimClientCoreService.log");
  EXPECT_TRUE(fs::is_directory(dir_ + "/logs"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/logs").c_str(), &st), 0);
  // Only the owner's bits are compared, because those of group and others depend on the umask.
  EXPECT_EQ(st.st_mode & 0700, 0700);
}

// A separator is added when the folder does not already end in one, so the root "D:\" keeps its
// single backslash. An empty folder adds none, which keeps the file name relative.
TEST_F(UtilsTest, JoinPathUsesThePlatformSeparatorOnce) {
  fakes_.system.SetPathSeparator("\\");
  EXPECT_EQ(JoinPath("\\QorPylonCoreservice\\log", "BrimClientCoreService.log"),
            "\\QorPylonCoreservice\\log\\BrimClientCoreService.log");
  EXPECT_EQ(JoinPath("D:\\logs\\", "x.log"), "D:\\logs\\x.log");
  EXPECT_EQ(JoinPath("D:\\", "x.log"), "D:\\x.log");
  EXPECT_EQ(JoinPath("", "x.log"), "x.log");
}

TEST_F(UtilsTest, FileHelpers) {
  const std::string file = dir_ + "/sub/a.txt";
  EXPECT_FALSE(FileExists(file));
  MkdirIfNotExist(dir_ + "/sub");
  MkdirIfNotExist(dir_ + "/sub");  // already there: nothing happens
  // FileExists is also true for a folder.
  EXPECT_TRUE(FileExists(dir_ + "/sub"));

  // The file does not exist yet, so this open mode has to create it. The next write finds ten
  // bytes and replaces the first three: "0123456789" becomes "abc3456789".
  WriteFile("0123456789", file, OpenMode::kCreateWriteOnly);
  EXPECT_TRUE(FileExists(file));
  // Create-and-write-only does not truncate: the longer tail stays.
  WriteFile("abc", file, OpenMode::kCreateWriteOnly);
  EXPECT_EQ(ReadFile(file), "abc3456789");
  WriteFile("++", file, OpenMode::kAppendWriteOnly);
  EXPECT_EQ(ReadFile(file), "abc3456789++");
  // ... which is why the new-file helper removes the old one first.
  NewFileWithContent("xyz", file);
  EXPECT_EQ(ReadFile(file), "xyz");

  // 10000 bytes are two full buffers of 4096 and a rest of 1808, so a lost or repeated part would
  // show in the comparison.
  std::string big(10000, 'q');  // more than the 4096-byte buffer
  NewFileWithContent(big, file);
  EXPECT_EQ(ReadFile(file), big);
}

// The open mode creates a file but not its parent folder, so the open fails. WriteFile returns
// nothing, which leaves the log as the place where the failure can be seen.
TEST_F(UtilsTest, WriteFileThatCannotBeOpenedLogsAndWritesNothing) {
  const std::string file = dir_ + "/missing-dir/a.txt";
  WriteFile("data", file, OpenMode::kCreateWriteOnly);
  EXPECT_FALSE(FileExists(file));
  std::string log = LogText();
  EXPECT_NE(log.find("[ERRO] Open file error: "), std::string::npos) << log;
  // The line break in the search text pins the path to the end of the log line.
  EXPECT_NE(log.find("  path:" + file + "\n"), std::string::npos) << log;
}

// Despite its name the helper returns the Error and throws nothing, so the caller must pass it on.
// The arguments are joined with no separator, which is why the texts carry their own spaces: "code
// ", 502, " retry ", false gives "code 502 retry false".
TEST_F(UtilsTest, ThrowErrorLogsOnceAndReturnsTheText) {
  Error e = ThrowError("token refresh failed");
  EXPECT_EQ(e.message, "token refresh failed");
  Error joined = ThrowError("code ", 502, " retry ", false);
  EXPECT_EQ(joined.message, "code 502 retry false");
  std::string log = LogText();
  EXPECT_NE(log.find("[ERRO] token refresh failed\n"), std::string::npos);
  EXPECT_NE(log.find("[ERRO] code 502 retry false\n"), std::string::npos);
}

}  // namespace
}  // namespace brim::utils
