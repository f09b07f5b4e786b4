/*
 * Tests the process-wide logger through its free functions: line format, level filter, rotation,
 * following of debug mode, and error taps. The log file and level are global, so the tests that
 * use them point the logger at a temporary folder and go back to stderr at info level when done.
 * Most checks read the file straight after the logging call, which works because an entry is in
 * the file once its call returns. Debug mode is shared state too: Init takes its value at the
 * start, and a separate follower thread applies later updates, so the tests wait for the level
 * before they read.
 */
#include "daemon/logger/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/service/state/state.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/test_pki.h"
#include "tests/support/thread_census.h"

namespace brim::logger {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) { return testsupport::ReadFileText(path); }

// The follower sets the level after it logs an update: a level reached means its line is there.
bool WaitForLevel(Level want) {
  // Polls because the level changes on the follower's thread, some time after Update returns.
  return testsupport::Eventually([want] { return GetLevel() == want; });
}

// The threads by name but the log file's own rotation thread.
std::map<std::string, int> ThreadsButTheWriters() {
  auto names = testsupport::ThreadsByName();
  names.erase("log rotation");
  return names;
}

// Steps on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa".
std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

class LoggerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("logger");
    path_ = (fs::path(dir_) / "BrimClientCoreService.log").string();
    // Both settings are global, so they are set anew here whatever an earlier test left behind.
    ResetLoggerFile(path_, Settings{});
    SetLevel(Level::kInfo);
  }
  void TearDown() override {
    // Lets go of the log file before its folder is deleted.
    ResetToStderr();
    SetLevel(Level::kInfo);
    // With an error code, remove_all reports a failed delete here instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
  std::string path_;
};

TEST(LoggerConcat, JoinsPiecesWithoutBlanks) {
  enum class Code : int32_t { kThree = 3 };
  struct Case {
    std::string got;
    std::string want;
  };
  const std::string text = "Line Args Flag_Log_Path -> ";
  // Covers the kinds of piece that could print wrongly: bools come out as words, an unsigned short
  // as a number and not a character, an enum as its underlying value, and 4000000000 does not fit
  // in 32 signed bits. No pieces at all give an empty string.
  const Case cases[] = {
      {Concat("Line Args Flag_Log_Size -> ", 5), "Line Args Flag_Log_Size -> 5"},
      {Concat("debug mode update -> ", true), "debug mode update -> true"},
      {Concat("flag=", false, "/", -12, "/", 4000000000LL), "flag=false/-12/4000000000"},
      {Concat(text, std::string("D:\\logs")), "Line Args Flag_Log_Path -> D:\\logs"},
      {Concat(std::string_view("a"), 'b', static_cast<unsigned short>(7)), "ab7"},
      {Concat("state ", Code::kThree), "state 3"},
      {Concat(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(LoggerFileTest, LineFormatIsLocalTimeFourLetterLevelAndMessage) {
  // Taken on both sides of the call, so the stamp in the line must fall between the two.
  std::time_t before = std::time(nullptr);
  Info("Logger setup finish!");
  std::time_t after = std::time(nullptr);
  std::string content = ReadFile(path_);

  std::smatch m;
  std::regex line(
      R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) \[INFO\] Logger setup finish!\n$)");
  // Stops the test on a mismatch, since the conversions below need the captured groups. The match
  // points into content, which must stay unchanged while m is used.
  ASSERT_TRUE(std::regex_match(content, m, line)) << content;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2024-01 becomes 124 and 0.
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // A negative value makes mktime work out for itself whether daylight saving applies.
  tm.tm_isdst = -1;
  std::time_t logged = std::mktime(&tm);  // read back as local time
  // One second of slack on either side, because the stamp holds whole seconds and comes from a
  // separate clock read.
  EXPECT_GE(logged, before - 1);
  EXPECT_LE(logged, after + 1);
}

TEST_F(LoggerFileTest, LevelsFilterLessSevereEntriesAndCarryTheirLabels) {
  // Trace is the least severe level, so all seven entries below pass the filter.
  SetLevel(Level::kTrace);
  Panic("p");
  Fatal("f");
  Error("e");
  Warn("w");
  Info("i");
  Debug("d");
  Trace("t");
  SetLevel(Level::kInfo);
  Debug("hidden debug");
  Trace("hidden trace");
  Warn("after ", 1);

  std::string content = ReadFile(path_);
  for (const char* want : {"[PANI] p\n", "[FATA] f\n", "[ERRO] e\n", "[WARN] w\n", "[INFO] i\n",
                           "[DEBU] d\n", "[TRAC] t\n", "[WARN] after 1\n"}) {
    EXPECT_NE(content.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(content.find("hidden"), std::string::npos);
  // Seven entries at trace level and one warning at info level; the two hidden ones must not leave
  // even an empty line.
  EXPECT_EQ(Count(content, "\n"), 8u);
  EXPECT_EQ(content.find("\x1b["), std::string::npos);  // no colour codes
}

TEST_F(LoggerFileTest, ConcurrentWritersProduceWholeLines) {
  // Thread numbers stay below 10 because the pattern below takes a single digit. The 2,000 lines
  // are at most 49 bytes each, about 98,000 bytes, so no rotation at 1,048,576 bytes splits them
  // over two files.
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Several pieces go into one call, so a logger that wrote them one by one would let threads
      // mix within a line.
      for (int i = 0; i < kLines; ++i) Info("writer ", t, " line ", i, " end");
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(ReadFile(path_));
  std::string line;
  int lines = 0;
  std::regex shape(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[INFO\] writer \d line \d+ end$)");
  while (std::getline(in, line)) {
    ++lines;
    // A torn or mixed line fails the pattern; a lost one shows in the count after the loop.
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// Readers of a running service's log (and a crash right after an entry) find each entry in the
// file once its call returns, at every level, in the order written: read here without Sync.
TEST_F(LoggerFileTest, EveryEntryIsInTheFileWhenItsCallReturns) {
  SetLevel(Level::kTrace);
  // Lambdas without captures convert to plain function pointers, so one table can hold every
  // level, including ErrorIn with its extra argument.
  const std::vector<std::pair<void (*)(std::string_view), std::string>> levels = {
      {[](std::string_view m) { Trace(m); }, "[TRAC] "},
      {[](std::string_view m) { Debug(m); }, "[DEBU] "},
      {[](std::string_view m) { Info(m); }, "[INFO] "},
      {[](std::string_view m) { Warn(m); }, "[WARN] "},
      {[](std::string_view m) { Error(m); }, "[ERRO] "},
      {[](std::string_view m) { ErrorIn(Subsystem::kDns, m); }, "[ERRO] "},
      {[](std::string_view m) { Fatal(m); }, "[FATA] "},
      {[](std::string_view m) { Panic(m); }, "[PANI] "}};
  std::string want;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::string message = Concat("entry ", i);
    levels[i].first(message);
    want += Concat(levels[i].second, message, "\n");
    std::string labels;  // the file without its time stamps
    std::istringstream lines(testsupport::ReadFileText(path_));
    // The stamp takes 19 characters and the blank after it one, so the level label starts at index
    // 20.
    for (std::string line; std::getline(lines, line);) labels += line.substr(20) + "\n";
    // Compares the whole file after each entry, so a late, missing or misplaced line fails at the
    // entry that caused it.
    EXPECT_EQ(labels, want);
  }
}

TEST_F(LoggerFileTest, ConcurrentWritersLinesAreAllThereInTheirOrderAfterAStop) {
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Info("writer ", t, " line ", i);
    });
  }
  for (auto& th : threads) th.join();
  ResetToStderr();  // the file's writer is gone: nothing may stay behind
  const std::string text = testsupport::ReadFileText(path_);
  EXPECT_EQ(Count(text, "\n"), static_cast<std::size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    std::size_t at = 0;
    for (int i = 0; i < kLines; ++i) {
      at = text.find(Concat("writer ", t, " line ", i, "\n"), at);
      ASSERT_NE(at, std::string::npos) << t << " " << i;
    }
  }
}

TEST_F(LoggerFileTest, UnwritableLogFileLosesEntriesAndLoggingGoesOn) {
  const std::string blocker = (fs::path(dir_) / "not-a-dir").string();
  // A plain file cannot contain a folder, so the log path below it cannot be created.
  testsupport::WriteText(blocker, "");
  ResetLoggerFile(blocker + "/log/BrimClientCoreService.log", Settings{});
  Info("lost");
  Error("also lost");
  ResetLoggerFile(path_, Settings{});
  Info("written");
  // The two lost entries are not kept and written later: only the entry made after the switch is
  // in the file.
  EXPECT_EQ(Count(ReadFile(path_), "\n"), 1u);
}

TEST_F(LoggerFileTest, OneMebibyteFilesFiveBackupsGzipped) {
  const std::string padding(80, '.');
  // Enough lines for more than six rotations of 1,048,576 bytes.
  for (int i = 0; i < 7 * 1048576 / 110; ++i) Info("line ", i, " ", padding);
  // Rotated files are compressed and pruned in the background, which must be over before the
  // folder is listed.
  Sync();
  int rotated = 0;
  for (auto& entry : fs::directory_iterator(dir_)) {
    std::string name = entry.path().filename().string();
    if (name == "BrimClientCoreService.log") {
      // The limit itself is allowed: a file rotates before a write that would take it past
      // 1,048,576 bytes.
      EXPECT_LE(fs::file_size(entry.path()), 1048576u);
      continue;
    }
    SCOPED_TRACE(name);
    EXPECT_TRUE(name.starts_with("BrimClientCoreService-")) << name;
    EXPECT_TRUE(name.ends_with(".log.gz")) << name;
    ++rotated;
  }
  EXPECT_EQ(rotated, 5);
}

TEST(LoggerInit, FollowsEveryDebugModeUpdate) {
  const std::string dir = testsupport::MakeTempDir("logger-init");
  const std::string path = (fs::path(dir) / "log" / "BrimClientCoreService.log").string();
  fs::create_directories(fs::path(dir) / "log");
  // Debug mode is shared by the whole process, so the starting value is set here and not assumed.
  state::DebugMode.Update(false);

  Init([&path] { return path; }, Settings{}, state::DebugMode.Value());
  // Observe runs while the capture is built, on this thread and before the new one starts, so the
  // updates below cannot slip by before the follower is ready.
  std::jthread follower(
      [changes = state::DebugMode.Observe()](const std::stop_token& stop) mutable {
        FollowDebugMode(std::move(changes), stop);
      });
  // Set-up writes its lines before it returns.
  std::string content = ReadFile(path);
  ASSERT_NE(content.find("[INFO] Log level info ~\n"), std::string::npos) << content;
  // If the first line were missing, find would give npos, the largest value, and this check would
  // fail as well.
  EXPECT_LT(content.find("[INFO] Logger setup finish!\n"), content.find("Log level info ~"));
  EXPECT_EQ(GetLevel(), Level::kInfo);

  // Logged while the level is still info, so it must be missing from the file at the end.
  Debug("before debug mode");
  state::DebugMode.Update(true);
  ASSERT_TRUE(WaitForLevel(Level::kDebug));
  ASSERT_NE(ReadFile(path).find("[INFO] debug mode update -> true\n"), std::string::npos);
  Debug("in debug mode");

  // The level is already debug, so waiting for it would prove nothing; the test waits for the
  // switch back to info that follows.
  state::DebugMode.Update(true);  // a repeat counts too
  state::DebugMode.Update(false);
  ASSERT_TRUE(WaitForLevel(Level::kInfo));  // the updates are taken in order: all three are in
  ASSERT_NE(ReadFile(path).find("[INFO] debug mode update -> false\n"), std::string::npos);
  Debug("after debug mode");

  content = ReadFile(path);
  EXPECT_EQ(Count(content, "debug mode update -> true\n"), 2u);
  EXPECT_EQ(content.find("before debug mode"), std::string::npos);
  EXPECT_NE(content.find("[DEBU] in debug mode\n"), std::string::npos);
  EXPECT_EQ(content.find("after debug mode"), std::string::npos);
  // The follower must have ended before the next update, or that update could still be logged.
  follower.request_stop();
  follower.join();
  state::DebugMode.Update(true);  // no follower any more: nothing logged, level unchanged
  EXPECT_EQ(GetLevel(), Level::kInfo);
  EXPECT_EQ(Count(ReadFile(path), "debug mode update -> true\n"), 2u);
  state::DebugMode.Update(false);
  ResetToStderr();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(LoggerInit, StartsAtDebugWhenDebugModeIsAlreadyOn) {
  // Also when an earlier set-up ran in this process: set-up itself starts no follower (each
  // update would then be logged twice).
  const std::string dir = testsupport::MakeTempDir("logger-init2");
  const std::string path = (fs::path(dir) / "BrimClientCoreService.log").string();
  // Set before Init, which takes the current value as its starting point; the follower started
  // later plays no part in it.
  state::DebugMode.Update(true);
  // TSan starts a thread of its own with the program's first one: it is in both counts.
  std::thread([] {}).join();
  // The rotation thread is left out because Init may add one, which is allowed; any other new
  // thread makes the maps differ.
  const auto threads_before = ThreadsButTheWriters();
  Init([&path] { return path; }, Settings{}, state::DebugMode.Value());
  // A follower of its own would be a thread, or a callback that logs inside Update. (The file's
  // rotation thread is counted once it carries its name.)
  ASSERT_TRUE(
      testsupport::Eventually([] { return testsupport::ThreadsNamed("log rotation") == 1; }));
  EXPECT_EQ(ThreadsButTheWriters(), threads_before);
  std::jthread follower(
      [changes = state::DebugMode.Observe()](const std::stop_token& stop) mutable {
        FollowDebugMode(std::move(changes), stop);
      });
  EXPECT_EQ(GetLevel(), Level::kDebug);
  std::string content = ReadFile(path);
  EXPECT_NE(content.find("[INFO] Log level debug ~\n"), std::string::npos) << content;

  state::DebugMode.Update(false);
  ASSERT_TRUE(WaitForLevel(Level::kInfo));
  follower.request_stop();
  follower.join();
  // A second follower started by Init would have logged this update too and made the count two.
  EXPECT_EQ(Count(ReadFile(path), "debug mode update -> false\n"), 1u);
  ResetToStderr();
  SetLevel(Level::kInfo);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// ErrorIn writes the entry Error writes and tells each tap its subsystem; plain Error and other
// levels tell nobody, and a detached tap hears nothing more.
TEST_F(LoggerFileTest, ErrorInWritesTheSameEntryAndTellsEachTap) {
  std::vector<std::pair<Subsystem, std::string>> first;
  std::vector<std::pair<Subsystem, std::string>> second;
  // This tap stays attached past the inner block, while the second is detached by its destructor
  // at the closing brace. The DNS error therefore reaches only the first.
  ErrorTap a([&first](Subsystem s, std::string_view text) { first.emplace_back(s, text); });
  {
    ErrorTap b([&second](Subsystem s, std::string_view text) { second.emplace_back(s, text); });
    ErrorIn(Subsystem::kTunnel, "Openvpn tunnel established failed! msg: ", "EOF");
    Error("untagged error");
    Warn("a warning");
  }
  ErrorIn(Subsystem::kDns, std::string("steering failed"));
  a.Detach();
  a.Detach();  // twice is harmless
  // No tap is left to hear this entry, but it must still reach the file, as the last check shows.
  ErrorIn(Subsystem::kKnock, "after detach");

  using Entries = std::vector<std::pair<Subsystem, std::string>>;
  // Taps get the joined message alone, without time stamp, label or line feed.
  EXPECT_EQ(first, (Entries{{Subsystem::kTunnel, "Openvpn tunnel established failed! msg: EOF"},
                            {Subsystem::kDns, "steering failed"}}));
  EXPECT_EQ(second, (Entries{{Subsystem::kTunnel, "Openvpn tunnel established failed! msg: EOF"}}));
  const std::string log = ReadFile(path_);
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[ERRO\] Openvpn tunnel established )"
                      R"(failed! msg: EOF\n)")))
      << log;
  EXPECT_EQ(Count(log, "[ERRO] after detach\n"), 1U);
}

// Taps attached and detached while another thread writes errors: each hears whole entries,
// and none once its detach has returned.
TEST_F(LoggerFileTest, TapsComeAndGoWhileErrorsAreWritten) {
  std::atomic<std::uint64_t> written{0};
  // Stays attached through all rounds and counts entries, so the test can tell that the writer
  // goes on after a round's own tap is gone.
  ErrorTap progress([&written](Subsystem, std::string_view) { ++written; });
  std::atomic<bool> writing{true};
  std::thread writer([&writing] {
    while (writing) ErrorIn(Subsystem::kChannel, "dial failed: refused");
  });
  for (int round = 0; round < 20; ++round) {
    // Declared before the tap that refers to them, so the counters outlive it however the round
    // ends.
    std::atomic<int> heard{0};
    std::atomic<bool> torn{false};
    auto tap = std::make_unique<ErrorTap>([&heard, &torn](Subsystem s, std::string_view text) {
      if (s != Subsystem::kChannel || text != "dial failed: refused") torn = true;
      ++heard;
    });
    ASSERT_TRUE(testsupport::Eventually([&heard] { return heard > 0; }));
    tap.reset();
    // Read after the detach has returned; from here on the count must stand still.
    const int after = heard;
    const std::uint64_t mark = written;
    // Waits for at least three more entries, which a tap still attached would have heard as well.
    ASSERT_TRUE(testsupport::Eventually([&] { return written > mark + 2; }));
    EXPECT_EQ(heard, after) << "heard after its detach";
    EXPECT_FALSE(torn);
  }
  // The writer loops until this is false, so a join before it would not return.
  writing = false;
  writer.join();
}

}  // namespace
}  // namespace brim::logger
