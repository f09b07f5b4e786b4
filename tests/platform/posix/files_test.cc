// Owner-only folders and files on the Linux host, with a umask that would let everyone in.
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/platform/temp_dir.h"

namespace brim::platform {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Permission bits of the entry itself, set-id and sticky bits included. lstat does not follow a
// link, so a link left at the path shows its own mode and not its target's.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  // 07777 + 1 is 010000, one bit above the mask, so a missing entry can never equal a mode a test
  // expects.
  if (::lstat(path.c_str(), &st) != 0) return 07777 + 1;  // no such entry
  return st.st_mode & 07777;
}

// Fixture for the owner-only calls. dir_ is built before SetUp runs, so the temporary folder
// itself is still made under the original umask.
class PrivateFilesTest : public ::testing::Test {
 protected:
  // With a umask of 0 nothing is masked off: a 0600 or 0700 seen later must come from the mode the
  // code asked for. The umask belongs to the whole process, so TearDown has to put it back.
  void SetUp() override { saved_umask_ = ::umask(0); }
  void TearDown() override { ::umask(saved_umask_); }

  // Writes through a stream OpenPrivateFile gave, then closes it.
  static Status WriteVia(const std::string& path, PrivateOpen mode, const std::string& data) {
    auto file = OpenPrivateFile(path, mode);
    if (!file) return file.error();
    const bool written = std::fwrite(data.data(), 1, data.size(), *file) == data.size();
    // fclose stands first so that the stream is closed even after a short write. It also flushes
    // the buffer, so a write error may show only here.
    if (std::fclose(*file) != 0 || !written) return MakeError("write failed");
    return Ok();
  }

  TempDir dir_;
  mode_t saved_umask_ = 0;
};

TEST_F(PrivateFilesTest, CreatesEveryMissingFolderOwnerOnlyAndLeavesExistingOnes) {
  const std::string existing = dir_ / "shared";
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  // The doubled and the trailing slash must count as plain separators: a, b and c are the folders
  // to make.
  const std::string deep = existing + "/a//b/c/";
  ASSERT_TRUE(CreatePrivateDirectories(deep).ok());
  EXPECT_EQ(ModeOf(existing), 0755u);
  for (const char* made : {"/a", "/a/b", "/a/b/c"}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(ModeOf(existing + made), 0700u);
  }
  EXPECT_TRUE(CreatePrivateDirectories(deep).ok());  // again: all there
  EXPECT_TRUE(CreatePrivateDirectories(dir_.path()).ok());

  WriteFile(dir_ / "plain", "x");
  // A file already holds the name, so "exists" is not enough for success; below it no folder can
  // be made either.
  EXPECT_FALSE(CreatePrivateDirectories(dir_ / "plain").ok());
  EXPECT_FALSE(CreatePrivateDirectories(dir_ / "plain/below").ok());
  EXPECT_FALSE(CreatePrivateDirectories("").ok());
}

TEST_F(PrivateFilesTest, EachModeCreatesAnOwnerOnlyFileAndWritesAsItSays) {
  struct Case {
    PrivateOpen mode;
    std::string after;  // content after writing "new" over "old\n"
  };
  const Case cases[] = {
      {PrivateOpen::kAppend, "old\nnew"},
      {PrivateOpen::kTruncate, "new"},
      {PrivateOpen::kCreateNew, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // The mode's number in the name gives each mode a file of its own, so the first write always
    // meets a missing file and the second an existing one.
    const std::string path = dir_ / ("file" + std::to_string(static_cast<int>(c.mode)));
    ASSERT_TRUE(WriteVia(path, c.mode, "old\n").ok());
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ReadFile(path), "old\n");
    ASSERT_TRUE(WriteVia(path, c.mode, "new").ok());
    EXPECT_EQ(ReadFile(path), c.after);

    auto file = OpenPrivateFile(path, c.mode);
    ASSERT_TRUE(file.ok());
    EXPECT_NE(::fcntl(fileno(*file), F_GETFD) & FD_CLOEXEC, 0);  // not left to children
    std::fclose(*file);
  }
}

// A creation mode applies only when a file is made: appending to a 0644 file leaves it 0644, while
// kCreateNew puts a new 0600 file in its place.
TEST_F(PrivateFilesTest, ExistingFileKeepsItsModeUnlessCreatedAnew) {
  const std::string path = dir_ / "old.log";
  WriteFile(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteVia(path, PrivateOpen::kAppend, "+").ok());
  EXPECT_EQ(ModeOf(path), 0644u);
  ASSERT_TRUE(WriteVia(path, PrivateOpen::kCreateNew, "fresh").ok());
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ReadFile(path), "fresh");
}

TEST_F(PrivateFilesTest, PlantedLinkIsNeverFollowed) {
  const std::string target = dir_ / "target";
  WriteFile(target, "precious");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  // Nothing exists here. An open that followed the link and created the file would make it appear,
  // which the check after the loop would catch.
  const std::string dangling_target = dir_ / "created-through-link";
  for (const PrivateOpen mode : {PrivateOpen::kAppend, PrivateOpen::kTruncate}) {
    SCOPED_TRACE(static_cast<int>(mode));
    for (const std::string& to : {target, dangling_target}) {
      SCOPED_TRACE(to);
      const std::string link = dir_ / "link.log";
      // Removes the link and not its target; without this, symlink would fail on the name left by
      // the previous round.
      std::filesystem::remove(link);
      ASSERT_EQ(::symlink(to.c_str(), link.c_str()), 0);
      EXPECT_FALSE(WriteVia(link, mode, "attack").ok());
    }
  }
  EXPECT_EQ(ReadFile(target), "precious");
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_FALSE(std::filesystem::exists(dangling_target));

  // A new file replaces the link itself.
  for (const std::string& to : {target, dangling_target}) {
    SCOPED_TRACE(to);
    const std::string link = dir_ / "link.log";
    std::filesystem::remove(link);
    ASSERT_EQ(::symlink(to.c_str(), link.c_str()), 0);
    ASSERT_TRUE(WriteVia(link, PrivateOpen::kCreateNew, "own").ok());
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    // ModeOf does not follow links, so 0600 is the mode of the new file at this name.
    EXPECT_EQ(ModeOf(link), 0600u);
    EXPECT_EQ(ReadFile(link), "own");
  }
  EXPECT_EQ(ReadFile(target), "precious");
  EXPECT_FALSE(std::filesystem::exists(dangling_target));
}

TEST_F(PrivateFilesTest, WhatCannotBeOpenedIsAnError) {
  ASSERT_TRUE(CreatePrivateDirectories(dir_ / "folder").ok());
  for (const PrivateOpen mode :
       {PrivateOpen::kAppend, PrivateOpen::kTruncate, PrivateOpen::kCreateNew}) {
    SCOPED_TRACE(static_cast<int>(mode));
    EXPECT_FALSE(OpenPrivateFile(dir_ / "folder", mode).ok());
    // The parent folder is missing too: opening does not create it, and the error is kNotFound in
    // every mode.
    auto missing = OpenPrivateFile(dir_ / "missing/x.log", mode);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, kNotFound);
  }
  // kCreateNew replaces files and links, but a folder in the way must survive it.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "folder"));
}

TEST(PlainFilesTest, OpenSyncExistRemoveAndSayWhyNot) {
  TempDir dir;
  const std::string path = dir / "plain.txt";
  // The fallback is the opposite of the expected answer, so an error from PathExists fails the
  // check and cannot pass for "absent".
  EXPECT_FALSE(PathExists(path).value_or(true));
  auto file = OpenFile(path, "w+b");
  ASSERT_TRUE(file.ok()) << file.message();
  ASSERT_GE(std::fputs("data", *file), 0);
  // The sync needs the stream still open, so it comes before fclose.
  EXPECT_TRUE(SyncFile(*file).ok());
  std::fclose(*file);
  EXPECT_EQ(ReadFile(path), "data");
  EXPECT_TRUE(PathExists(path).value_or(false));
  EXPECT_TRUE(RemoveFile(path).ok());
  EXPECT_FALSE(PathExists(path).value_or(true));

  // Absent things: the error names the operation and the path; a file below a file is absent.
  auto again = RemoveFile(path);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, kNotFound);
  EXPECT_EQ(again.message(), "remove " + path + ": No such file or directory");
  auto missing = OpenFile(dir / "none/x.txt", "rb");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message().rfind("open " + (dir / "none/x.txt") + ": ", 0), 0u);
  WriteFile(dir / "f", "x");
  EXPECT_FALSE(PathExists(dir / "f/below").value_or(true));
}

// Unlike the owner-only opens, this one follows a link, as long as a regular file is at its end.
TEST(PlainFilesTest, OpenRegularFileReadsFilesOnlyAndNeverWaits) {
  TempDir dir;
  WriteFile(dir / "plain", "data");
  ASSERT_EQ(::symlink((dir / "plain").c_str(), (dir / "link").c_str()), 0);
  for (const std::string name : {"plain", "link"}) {
    SCOPED_TRACE(name);
    auto file = OpenRegularFile(dir / name);
    ASSERT_TRUE(file.ok()) << file.message();
    char buf[8] = {};
    // Eight bytes are asked for and four come back: the read stops at the end of the file.
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, *file), 4u);
    EXPECT_EQ(std::string(buf, 4), "data");
    std::fclose(*file);
  }
  // A FIFO nobody writes to would hold a plain open forever.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Three kinds of non-file: a pipe, a device whose data never ends, and a folder. Each must be
  // refused by the open itself, before anything is read.
  for (const std::string& path : {dir / "fifo", std::string("/dev/zero"), dir.path()}) {
    SCOPED_TRACE(path);
    auto refused = OpenRegularFile(path);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.message().find("not a regular file"), std::string::npos);
  }
  // An absent path keeps its own code, so callers can tell it from a path of the wrong kind.
  auto missing = OpenRegularFile(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, kNotFound);
}

}  // namespace
}  // namespace brim::platform
