/*
 * Exercises the file-hash, process and software checkers one by one, with real temporary files for
 * hashing and a fake host that supplies the process list and the PowerShell output. A check gets a
 * rule id, which chooses between "must be present" and "must be absent", and a JSON text as its
 * first parameter, which names the target. Two kinds of trouble are kept apart: a parameter that
 * cannot be read fails the item, while a list that cannot be had counts as "not found", so a
 * black-list item passes on it. As both end in a plain bool, the log lines show which path was
 * taken.
 */
#include "daemon/service/baseline/checker/checker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <thread>

#include "daemon/service/baseline/custom_checkers.h"
#include "platform/fake/fake_host.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_pki.h"

namespace brim::baseline {
namespace {

using testsupport::LogCapture;

// Reads in binary mode so that line ends and GB18030 bytes arrive as stored. A missing file gives
// an empty text, which is reported here by name; the failure is not fatal, so the caller goes on
// with that empty text.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(BRIM_FIXTURE_DIR) + "/windows/powershell/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

model::Item item(const std::string& rule_id, std::vector<std::string> params) {
  model::Item it;
  it.Name = "check " + rule_id;
  it.RuleId = rule_id;
  it.Param = std::move(params);
  return it;
}

// The member order matters: scoped_ is built from fakes_.host(), so fakes_ has to be constructed
// before it and, as members are destroyed in reverse, outlives it.
class CheckerTest : public ::testing::Test {
 protected:
  CheckerTest() : scoped_(fakes_.host()) {}
  // The answer is registered under the checker's own query constant, so a changed query is
  // followed without an edit here. A later call replaces the answer, which the loop over broken
  // outputs relies on.
  void SoftwareOutput(std::string out) {
    fakes_.process.SetOutput("powershell.exe", {std::string(checker::kSoftwareQuery)},
                             platform::ProcessOutput{0, std::move(out), "", false});
  }
  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_;
};

// The digest is the published SHA-1 test value for "abc". The comparison ignores letter case, and
// the last expected value differs from the right one in its final digit only.
TEST(Sha1Test, FileDigestInEitherCase) {
  std::string dir = testsupport::MakeTempDir("sha1");
  testsupport::WriteText(dir + "/f.txt", "abc");
  auto digest = checker::SHA1File(dir + "/f.txt");
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_TRUE(
      checker::SafeCheckFileHash(dir + "/f.txt", "A9993E364706816ABA3E25717850C26C9CD0D89D"));
  EXPECT_FALSE(
      checker::SafeCheckFileHash(dir + "/f.txt", "a9993e364706816aba3e25717850c26c9cd0d89e"));

  // The key is written "SHA1" here and "sha1" in the next test: field names are matched without
  // regard to case.
  std::string param = R"({"file_path": ")" + dir +
                      R"(/f.txt", "SHA1": "A9993E364706816ABA3E25717850C26C9CD0D89D", "tag": 3})";
  EXPECT_TRUE(FileHashChecker(item("05001", {param})));

  LogCapture log;
  EXPECT_FALSE(checker::SafeCheckFileHash(dir + "/missing", ""));
  EXPECT_TRUE(log.Contains("[ERRO] FileSHA1 calc error!"));
  // Three bad parameters, all giving false: none at all, a text that is not JSON, and well-formed
  // JSON whose path is a number. The first has a log message of its own.
  EXPECT_FALSE(FileHashChecker(item("05001", {})));
  EXPECT_TRUE(log.Contains("Invalid file check item, no check item info, return false"));
  EXPECT_FALSE(FileHashChecker(item("05001", {"plainword"})));
  EXPECT_TRUE(log.Contains("Invalid file check item, invalid check item info, return false"));
  EXPECT_FALSE(FileHashChecker(item("05001", {R"({"file_path": 12})"})));
}

// The path comes from the gateway: only a regular file is hashed, at once refusing what would
// block (a FIFO without a writer, an endless device, a folder), and a long read is bounded.
TEST(Sha1Test, OnlyRegularFilesAreHashedAndReadsAreBounded) {
  std::string dir = testsupport::MakeTempDir("sha1-special");
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir}) {
    SCOPED_TRACE(path);
    std::stop_source stop;
    CheckOptions options;
    options.stop = stop.get_token();
    const model::Item check = item("05001", {R"({"file_path": ")" + path + R"(", "sha1": "x"})"});
    LogCapture log;
    std::atomic<bool> done{false};
    // The check runs on a thread of its own, so one that blocks shows up as done staying false
    // instead of hanging the test.
    std::jthread task([&] {
      EXPECT_FALSE(FileHashChecker(check, options));
      done = true;
    });
    const bool ended_alone = testsupport::Eventually([&] { return done.load(); });
    if (!ended_alone) {
      // Free a check that blocked, so the failure shows instead of a hang.
      stop.request_stop();
      // Opening the FIFO for writing releases a reader stuck in its open. With O_NONBLOCK the open
      // fails at once when no reader is there, hence the test of the descriptor before closing it.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    // Joined before the log is read, so that all the lines of the check are in it.
    task.join();
    EXPECT_TRUE(ended_alone);
    EXPECT_TRUE(log.Contains("[ERRO] FileSHA1 calc error!"));
  }

  testsupport::WriteText(dir + "/f.txt", "abc");
  std::stop_source stopped;
  stopped.request_stop();
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // Both limits are used up before the read begins: one stop is already requested, one deadline
  // lies a second back. Even a three-byte file must then be refused, with its path in the message.
  for (const checker::ReadLimits& limits :
       {checker::ReadLimits{stopped.get_token()}, checker::ReadLimits{{}, past}}) {
    auto digest = checker::SHA1File(dir + "/f.txt", limits);
    ASSERT_FALSE(digest.ok());
    EXPECT_NE(digest.message().find(dir + "/f.txt"), std::string::npos);
  }
}

TEST_F(CheckerTest, ProcessNameIsExactAndBlackListInverts) {
  fakes_.process.SetProcesses({{4, "System"}, {812, "QorPylon.exe"}, {900, "svchost.exe"}});
  struct Case {
    std::string rule_id;
    std::string name;
    bool pass;
  };
  // An id that starts with 04002 inverts the answer, also with more digits after it: svchost.exe
  // runs, so 040021 fails. The short id 0400 is read as plain presence, so the same process
  // passes. The name must match in full and in case, which is why "qorpylon.exe" counts as absent
  // and passes under 04002.
  const std::vector<Case> cases = {
      {"04001", "QorPylon.exe", true}, {"04001", "qorpylon.exe", false},
      {"04001", "QorPylon", false},    {"04002", "QorPylon.exe", false},
      {"04002", "qorpylon.exe", true}, {"040021", "svchost.exe", false},
      {"0400", "svchost.exe", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule_id + " " + c.name);
    EXPECT_EQ(ProcessChecker(item(c.rule_id, {R"({"Process_Name": ")" + c.name + R"("})"})),
              c.pass);
  }
  LogCapture log;
  EXPECT_TRUE(ProcessChecker(item("04001", {R"({"process_name": "QorPylon.exe"})"})));
  EXPECT_TRUE(log.Contains("found process by name: QorPylon.exe  pid: 812"));
  EXPECT_TRUE(log.Contains("process item [check 04001] check result -> true"));
  EXPECT_FALSE(ProcessChecker(item("04001", {"not json"})));
  EXPECT_TRUE(log.Contains(
      "Invalid process check item, invalid check item info, json parse failed! return false"));
  EXPECT_FALSE(ProcessChecker(item("04001", {})));
  EXPECT_TRUE(log.Contains("Invalid process check item, no check item info, return false"));

  // A process list that cannot be had counts as not found: a black-list item passes.
  fakes_.process.SetListFailure(MakeError("snapshot failed"));
  EXPECT_FALSE(ProcessChecker(item("04001", {R"({"process_name": "QorPylon.exe"})"})));
  EXPECT_TRUE(ProcessChecker(item("04002", {R"({"process_name": "QorPylon.exe"})"})));
}

TEST_F(CheckerTest, SoftwareFromPowerShellList) {
  SoftwareOutput(fixture("win10_uninstall_list.json"));
  struct Case {
    std::string rule_id;
    std::string soft_name;
    std::string publisher;
    bool pass;
  };
  // Name and publisher must both be equal, not just begin alike: "Google" does not match "Google
  // LLC". The short id 0300 falls back to requiring presence, so software that is absent fails.
  const std::vector<Case> cases = {
      {"03001", "Google Chrome", "Google LLC", true},
      {"03001", "google chrome", "Google LLC", false},
      {"03001", "Google Chrome", "Google", false},
      {"03001", "Portable Helper", "", true},  // null publisher reads as empty
      {"03001", "Microsoft Edge", "", false},
      {"03002", "Google Chrome", "Google LLC", false},
      {"03002", "Not Installed", "Nobody", true},
      {"030021", "Not Installed", "Nobody", true},
      {"0300", "Not Installed", "Nobody", false},  // too short for the black list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule_id + " " + c.soft_name + "/" + c.publisher);
    // The id, name and bundle_id fields play no part in the match; they are sent to show that they
    // do not disturb it.
    std::string param = R"({"soft_name": ")" + c.soft_name + R"(", "publisher": ")" + c.publisher +
                        R"(", "id": 7, "name": "n", "bundle_id": "b"})";
    EXPECT_EQ(SoftwareChecker(item(c.rule_id, {param})), c.pass);
  }
  auto commands = fakes_.process.CommandsFor("powershell.exe");
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands[0].args, std::vector<std::string>{std::string(checker::kSoftwareQuery)});
  // Pins the length of the query, so an edit that adds or drops a character has to be made here as
  // well.
  EXPECT_EQ(checker::kSoftwareQuery.size(), 235u);

  LogCapture log;
  EXPECT_TRUE(checker::SafeCheckSoftWareByName("Google Chrome", "Google LLC"));
  EXPECT_TRUE(log.Contains("Found target software Google Chrome - Google LLC"));
  EXPECT_FALSE(SoftwareChecker(item("03001", {"[1,2]"})));
  EXPECT_TRUE(log.Contains(
      "Invalid software check item, invalid check item info, json parse failed! return false"));
}

TEST_F(CheckerTest, SoftwareQueryOutputProblems) {
  const std::string chrome = R"({"soft_name": "Google Chrome", "publisher": "Google LLC"})";
  struct Case {
    const char* what;
    std::string output;
    const char* log_line;
  };
  const std::vector<Case> cases = {
      {"single object instead of a list", fixture("win10_uninstall_single.json"),
       "Get win software list false,json error\xEF\xBC\x81"},
      {"empty output", "", "Get win software list false"},
      {"not JSON", "Get-ItemProperty : access denied\r\n",
       "Get win software list false,json error\xEF\xBC\x81"},
  };
  // The parameter is valid in each case, so the two opposite answers come from the query's output
  // alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SoftwareOutput(c.output);
    LogCapture log;
    EXPECT_FALSE(SoftwareChecker(item("03001", {chrome})));
    EXPECT_TRUE(SoftwareChecker(item("03002", {chrome})));  // a failed query counts as absent
    EXPECT_TRUE(log.Contains(c.log_line));
  }
}

TEST_F(CheckerTest, SoftwareNamesDecodedFromGb18030) {
  SoftwareOutput(fixture("win10_zh_uninstall_gb18030.json"));
  fakes_.process.SetOutputEncoding(platform::TextEncoding::kGb18030);
  const std::string param = R"({"soft_name": "腾讯会议", "publisher": "腾讯科技(深圳)有限公司"})";
  EXPECT_TRUE(SoftwareChecker(item("03001", {param})));
  // The black-list item fails because the software was found, which confirms the match from the
  // other side.
  EXPECT_FALSE(SoftwareChecker(item("03002", {param})));
  // Read as UTF-8 the same bytes do not match (and do not read as JSON text).
  fakes_.process.SetOutputEncoding(platform::TextEncoding::kUtf8);
  EXPECT_FALSE(SoftwareChecker(item("03001", {param})));
}

TEST(CheckItemParseTest, LenientFields) {
  // Unknown keys and null values are skipped, but a known field of the wrong type refuses the
  // whole record, as the tag given as text and as a fraction show below.
  auto f = checker::ParseFileCheckItem(
      R"({"FILE_PATH": "C:\\a.dll", "Sha1": "AB", "tag": 5, "unknown": [1], "name": null})");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->FilePath, "C:\\a.dll");
  EXPECT_EQ(f->Sha1, "AB");
  EXPECT_EQ(f->Tag, 5);
  EXPECT_FALSE(checker::ParseFileCheckItem(R"({"tag": "five"})").ok());
  EXPECT_FALSE(checker::ParseFileCheckItem(R"({"tag": 1.5})").ok());
  EXPECT_FALSE(checker::ParseProcessCheckItem("\"QorPylon.exe\"").ok());
  // A null element keeps its place as an empty record, so the list has two entries and the
  // publisher "P" is at index 1.
  auto list = checker::ParseWinSoftwareList(R"([null, {"DisplayName": null, "publisher": "P"}])");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Publisher, "P");
  EXPECT_EQ((*list)[1].DisplayName, "");
}

}  // namespace
}  // namespace brim::baseline
