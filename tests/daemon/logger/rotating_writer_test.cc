/*
 * Tests the writer below the logger, which appends to one file, moves it aside before a write
 * would pass a byte limit, then gzips and prunes the moved files by number and age. Time comes
 * from a FakeClock passed in the options, so backup names can be checked exactly. The live file
 * can be read as soon as Write returns, but compression and pruning run in the background, so
 * tests call WaitIdle before they look at the backups. A zero for the number of backups or the age
 * in days sets no such limit.
 */
#include "daemon/logger/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_pki.h"

namespace brim::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2024-01-09T08:05:00.000Z
const system_clock::time_point kStart = system_clock::time_point(std::chrono::seconds(1704787500));

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Gunzip(const fs::path& path) {
  gzFile in = gzopen(path.string().c_str(), "rb");
  // A text in place of the content makes a missing file fail the caller's comparison with a
  // readable reason.
  if (!in) return "<cannot open>";
  std::string out;
  char buf[4096];
  // Signed because gzread gives 0 at the end and -1 on an error; either one ends the loop.
  int n;
  while ((n = gzread(in, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(in);
  return out;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory listing has no fixed order. Sorted, the backups come first from oldest to newest
  // and the live log last, because '-' sorts before '.'.
  std::sort(names.begin(), names.end());
  return names;
}

struct FakeClock {
  system_clock::time_point now = kStart;
  RotatingWriter::Clock fn() {
    // Reads now through the pointer at each call, so a test can move the time under a writer
    // already built. The FakeClock must stay in place while a writer uses it.
    return [this] { return now; };
  }
};

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::MakeTempDir("rotating"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  RotatingWriter::Options Opts(std::int64_t max_bytes, int backups, int age_days) {
    RotatingWriter::Options o;
    o.path = (fs::path(dir_) / "BrimClientCoreService.log").string();
    o.max_bytes = max_bytes;
    o.max_backups = backups;
    o.max_age_days = age_days;
    o.clock = clock_.fn();
    return o;
  }
  std::string dir_;
  FakeClock clock_;
};

TEST(RotatingWriterNames, BackupNameIsUtcWithMillisecondsAndParsesBack) {
  // The extra 7 ms shows that milliseconds are padded to three digits, as ".007".
  auto when = kStart + std::chrono::milliseconds(7);
  std::string name = RotatingWriter::BackupName("/x/BrimClientCoreService.log", when);
  EXPECT_EQ(name, "/x/BrimClientCoreService-2024-01-09T08-05-00.007.log");

  struct Case {
    std::string file;
    bool ok;
  };
  // The refused names are the live log itself, colons in the time, another log's name, month 13
  // and a wrong ending.
  const std::vector<Case> cases = {
      {"BrimClientCoreService-2024-01-09T08-05-00.007.log", true},
      {"BrimClientCoreService-2024-01-09T08-05-00.007.log.gz", true},
      {"BrimClientCoreService.log", false},
      {"BrimClientCoreService-2024-01-09T08:05:00.007.log", false},
      {"Other-2024-01-09T08-05-00.007.log", false},
      {"BrimClientCoreService-2024-13-09T08-05-00.007.log", false},
      {"BrimClientCoreService-2024-01-09T08-05-00.007.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto parsed = RotatingWriter::ParseBackupTime(c.file, "/x/BrimClientCoreService.log");
    // Stops here on a mismatch, so the value is not read from an empty optional.
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*parsed, when);
    }
  }
}

TEST_F(RotatingWriterTest, RotatesBeforeExceedingAndCompressesTheRotatedFile) {
  // The limit is 10 bytes: 5 + 5 fits exactly, and one byte more would make 11.
  RotatingWriter writer(Opts(10, 5, 0));
  ASSERT_TRUE(writer.Write("12345").ok());
  ASSERT_TRUE(writer.Write("67890").ok());  // exactly at the limit: no rotation yet
  EXPECT_EQ(ReadFile(fs::path(dir_) / "BrimClientCoreService.log"), "1234567890");
  ASSERT_TRUE(writer.Write("x").ok());  // would exceed: rotate first
  writer.WaitIdle();

  EXPECT_EQ(ReadFile(fs::path(dir_) / "BrimClientCoreService.log"), "x");
  auto names = Names(dir_);
  ASSERT_EQ(names.size(), 2u);
  // The name carries the time of the rotation, which is kStart because the clock has not moved.
  EXPECT_EQ(names[0], "BrimClientCoreService-2024-01-09T08-05-00.000.log.gz");
  EXPECT_EQ(Gunzip(fs::path(dir_) / names[0]), "1234567890");
}

TEST_F(RotatingWriterTest, WriteLargerThanLimitFailsAndIsLost) {
  RotatingWriter writer(Opts(10, 5, 0));
  ASSERT_TRUE(writer.Write("abc").ok());
  // Eleven bytes do not fit even in an empty file, so rotating would not help: the write is
  // refused and the live file stays as it was, with no backup made.
  auto status = writer.Write("0123456789A");
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.message().find("exceeds maximum file size"), std::string::npos);
  writer.WaitIdle();
  EXPECT_EQ(ReadFile(fs::path(dir_) / "BrimClientCoreService.log"), "abc");
  EXPECT_EQ(Names(dir_).size(), 1u);
}

TEST_F(RotatingWriterTest, KeepsAtMostBackupsNewestFirst) {
  // Each write is exactly 4 bytes, such as "f0__", so it fills a file and the next write has to
  // rotate.
  RotatingWriter writer(Opts(4, 5, 0));
  // Seven files' worth: six rotations, so the oldest rotated file must go.
  for (int i = 0; i < 7; ++i) {
    // One second per write gives each rotation a name of its own.
    clock_.now = kStart + std::chrono::seconds(i);
    ASSERT_TRUE(writer.Write("f" + std::to_string(i) + "__").ok());
    writer.WaitIdle();
  }
  auto names = Names(dir_);
  ASSERT_EQ(names.size(), 6u);  // 5 rotated + current
  EXPECT_EQ(names.back(), "BrimClientCoreService.log");
  EXPECT_EQ(ReadFile(fs::path(dir_) / names.back()), "f6__");
  // Rotation at second i holds the content written at i-1; the first (f0) is gone.
  for (int i = 2; i <= 6; ++i) {
    // For i = 2 the name ends in "05-02.000.log.gz" and the content is "f1__". The backup stamped
    // 01, which held "f0__", is the sixth and was pruned.
    std::string expected =
        "BrimClientCoreService-2024-01-09T08-05-0" + std::to_string(i) + ".000.log.gz";
    SCOPED_TRACE(expected);
    ASSERT_TRUE(std::find(names.begin(), names.end(), expected) != names.end());
    EXPECT_EQ(Gunzip(fs::path(dir_) / expected), "f" + std::to_string(i - 1) + "__");
  }
}

TEST_F(RotatingWriterTest, DeletesRotatedFilesOlderThanAgeByTheirNameNotMtime) {
  const fs::path dir(dir_);
  // Leftovers from earlier runs: their file times are fresh, their names are not.
  auto old_name = RotatingWriter::BackupName((dir / "BrimClientCoreService.log").string(),
                                             kStart - std::chrono::hours(24 * 8));
  auto young_name = RotatingWriter::BackupName((dir / "BrimClientCoreService.log").string(),
                                               kStart - std::chrono::hours(24 * 6));
  // Dated 8 days back, past the limit of 7, while the other is 6 days old and within it. One is
  // already compressed and one is not, so both forms are covered.
  testsupport::WriteText(old_name + ".gz", "old");
  testsupport::WriteText(young_name, "young");
  testsupport::WriteText((dir / "unrelated.txt").string(), "keep me");

  RotatingWriter writer(Opts(100, 0, 7));
  // Five bytes out of 100 cause no rotation, so the first write alone must start the clean-up of
  // old files.
  ASSERT_TRUE(writer.Write("line\n").ok());
  writer.WaitIdle();

  EXPECT_FALSE(fs::exists(old_name + ".gz"));
  EXPECT_FALSE(fs::exists(young_name));  // compressed, not deleted
  EXPECT_EQ(Gunzip(young_name + ".gz"), "young");
  // A file whose name is not that of a backup is left alone.
  EXPECT_TRUE(fs::exists(dir / "unrelated.txt"));
}

TEST_F(RotatingWriterTest, AppendsToAnExistingFileAndRotatesItWhenFull) {
  const fs::path log = fs::path(dir_) / "BrimClientCoreService.log";
  testsupport::WriteText(log.string(), "previous run\n");
  {
    // The block ends the writer's life before the file is read and a second writer opens it, as
    // between two runs.
    RotatingWriter writer(Opts(100, 5, 0));
    ASSERT_TRUE(writer.Write("this run\n").ok());
  }
  EXPECT_EQ(ReadFile(log), "previous run\nthis run\n");
  {
    RotatingWriter writer(Opts(25, 5, 0));  // 22 bytes + 9 would exceed 25
    // The bytes found in the file at opening count towards the limit: 22 + 9 = 31 is over 25, so
    // the old content is moved aside first.
    ASSERT_TRUE(writer.Write("next run\n").ok());
    writer.WaitIdle();
  }
  EXPECT_EQ(ReadFile(log), "next run\n");
  EXPECT_EQ(Names(dir_).size(), 2u);
}

TEST_F(RotatingWriterTest, RotationsWithinOneMillisecondKeepEveryFile) {
  // Every write after the first rotates, so three backups ask for the same time stamp; a reused
  // name would overwrite an earlier file.
  RotatingWriter writer(Opts(2, 0, 0));  // the clock never moves
  for (char c : std::string("abcd")) {
    ASSERT_TRUE(writer.Write(std::string(2, c)).ok());
  }
  writer.WaitIdle();
  std::string all;
  for (auto& name : Names(dir_)) {
    fs::path p = fs::path(dir_) / name;
    all += name.ends_with(".gz") ? Gunzip(p) : ReadFile(p);
  }
  // Sorts the characters, so the check does not depend on which name a piece got, only on all
  // eight bytes being there.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, "aabbccdd");
}

// The log holds user names and phone numbers: nobody but its owner may read it or its copies,
// whatever the umask.
TEST_F(RotatingWriterTest, FolderLogAndCompressedCopiesAreOwnerOnly) {
  struct UmaskGuard {
    // With a umask of 0 the system removes no permission bits, so the modes seen are those the
    // writer asks for. The umask belongs to the whole process, so the destructor restores it even
    // when an assertion leaves the test early.
    mode_t saved = ::umask(0);
    ~UmaskGuard() { ::umask(saved); }
  } open_umask;
  auto mode_of = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the permission bits and drops the file type that st_mode also holds.
    return st.st_mode & 07777;
  };
  // Neither level exists yet, so the writer has to create both, and both must be closed to others.
  const fs::path folder = fs::path(dir_) / "QorPylonCoreservice" / "log";
  RotatingWriter::Options o = Opts(10, 5, 0);
  o.path = (folder / "BrimClientCoreService.log").string();
  RotatingWriter writer(o);
  ASSERT_TRUE(writer.Write("0123456789").ok());
  ASSERT_TRUE(writer.Write("next").ok());  // rotates
  writer.WaitIdle();

  EXPECT_EQ(mode_of(folder.parent_path()), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(o.path), 0600u);
  const fs::path gz = folder / "BrimClientCoreService-2024-01-09T08-05-00.000.log.gz";
  ASSERT_TRUE(fs::exists(gz)) << ::testing::PrintToString(Names(folder));
  EXPECT_EQ(mode_of(gz), 0600u);
  EXPECT_EQ(Gunzip(gz), "0123456789");
  EXPECT_EQ(ReadFile(o.path), "next");
}

TEST_F(RotatingWriterTest, UnwritableFolderLosesEntriesWithoutCrashingAndRecovers) {
  // A plain file where the folder should be: the folder cannot be created.
  const fs::path blocker = fs::path(dir_) / "blocked";
  testsupport::WriteText(blocker.string(), "");
  RotatingWriter::Options o = Opts(100, 5, 7);
  o.path = (blocker / "log" / "BrimClientCoreService.log").string();
  RotatingWriter writer(o);
  EXPECT_FALSE(writer.Write("lost\n").ok());
  EXPECT_FALSE(writer.Write("lost too\n").ok());
  writer.WaitIdle();

  fs::remove(blocker);
  // The same writer recovers by itself: a failed open is tried again at a later write, which now
  // creates the folders as well.
  ASSERT_TRUE(writer.Write("kept\n").ok());
  // The two failed entries were not held back for later.
  EXPECT_EQ(ReadFile(o.path), "kept\n");
}

}  // namespace
}  // namespace brim::logger
