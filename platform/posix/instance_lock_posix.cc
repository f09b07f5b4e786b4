// Instance locks of the Linux host: flock(2) on files under the host root.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/posix/posix_backends.h"

namespace brim::platform::posix {

namespace {

namespace fs = std::filesystem;

std::string Reason(int err) { return std::generic_category().message(err); }

class PosixInstanceLock final : public InstanceLock {
 public:
  explicit PosixInstanceLock(int fd) : fd_(fd) {}
  // The file stays: removing it would let a second holder lock a new file while a third still
  // waits on the old one.
  ~PosixInstanceLock() override { ::close(fd_); }
  PosixInstanceLock(const PosixInstanceLock&) = delete;
  PosixInstanceLock& operator=(const PosixInstanceLock&) = delete;

 private:
  int fd_;
};

// The process id the holder wrote, or "" when the file holds none.
std::string HolderOf(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string pid;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) pid.push_back(text[i]);
  return pid;
}

}  // namespace

PosixInstanceLocks::PosixInstanceLocks(std::string host_root) : root_(std::move(host_root)) {}

Result<std::unique_ptr<InstanceLock>> PosixInstanceLocks::Acquire(const std::string& name) {
  if (!ValidLockName(name)) return MakeError("instance lock: invalid name \"" + name + "\"");
  const fs::path dir = fs::path(root_) / "locks";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return MakeError("instance lock: cannot create " + dir.string() + ": " + ec.message(),
                     ec.value());
  }
  const std::string path = (dir / (name + ".lock")).string();
  // Never through a link planted in its place; never inherited by a child.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    return MakeError("instance lock: open " + path + ": " + Reason(err), err);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    const std::string holder = HolderOf(fd);
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return MakeError(path + " is held" + (holder.empty() ? "" : " by process " + holder),
                       kLockHeld);
    }
    return MakeError("instance lock: flock " + path + ": " + Reason(err), err);
  }
  // Only the holder writes, so a refused Acquire reads a whole number.
  const std::string pid = std::to_string(::getpid()) + "\n";
  const bool noted = ::ftruncate(fd, 0) == 0 &&
                     ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
  (void)noted;  // the lock holds all the same; a refusal's message then only lacks the holder
  return std::unique_ptr<InstanceLock>(std::make_unique<PosixInstanceLock>(fd));
}

}  // namespace brim::platform::posix
