// Owner-only folders and files: created with modes 0700 and 0600 (a umask can only narrow them),
// files opened with O_NOFOLLOW so a link planted at the path is refused, never written through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/files.h"

namespace brim::platform {

namespace {

Error ErrnoError(const std::string& what, int err) {
  return MakeError(what + ": " + std::generic_category().message(err),
                   err == ENOENT ? kNotFound : err);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates one folder; an existing folder (or a link to one) is fine.
Status MakeOne(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return Ok();
  const int err = errno;
  // EEXIST, or EACCES/EROFS on a parent that exists but is not ours to write.
  if (IsDirectory(path)) return Ok();
  if (err == EEXIST) return MakeError("cannot create folder " + path + ": not a folder", ENOTDIR);
  return ErrnoError("cannot create folder " + path, err);
}

}  // namespace

Status CreatePrivateDirectories(const std::string& path) {
  if (path.empty()) return MakeError("cannot create folder: empty path", kNotFound);
  std::string full = path;
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  for (size_t slash = full.find('/', 1); slash != std::string::npos;
       slash = full.find('/', slash + 1)) {
    if (full[slash - 1] == '/') continue;  // "a//b"
    if (Status made = MakeOne(full.substr(0, slash)); !made) return made;
  }
  return MakeOne(full);
}

Result<std::FILE*> OpenPrivateFile(const std::string& path, PrivateOpen mode) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  const char* stream_mode = "wb";
  switch (mode) {
    case PrivateOpen::kAppend:
      flags |= O_APPEND;
      stream_mode = "ab";
      break;
    case PrivateOpen::kTruncate:
      flags |= O_TRUNC;
      break;
    case PrivateOpen::kCreateNew:
      // unlink removes a link itself; a folder at the path stays and the create below fails.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return ErrnoError("cannot remove " + path, errno);
      }
      flags |= O_EXCL;
      break;
    default:
      return MakeError("cannot open " + path + ": unknown mode");
  }
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return MakeError("cannot open " + path + ": it is a symbolic link", err);
    return ErrnoError("cannot open " + path, err);
  }
  std::FILE* file = ::fdopen(fd, stream_mode);
  if (file == nullptr) {
    const int err = errno;
    ::close(fd);
    return ErrnoError("cannot open " + path, err);
  }
  return file;
}

Result<std::FILE*> OpenFile(const std::string& path, const char* mode) {
  std::FILE* file = std::fopen(path.c_str(), mode);
  if (file == nullptr) return ErrnoError("open " + path, errno);
  return file;
}

Result<std::FILE*> OpenRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer returns at once; the kind is then read from the
  // descriptor itself, so nothing swapped in at the path after a check is ever read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return ErrnoError("stat " + path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return MakeError("open " + path + ": not a regular file", EINVAL);
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    const int err = errno;
    ::close(fd);
    return ErrnoError("open " + path, err);
  }
  return file;
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return ErrnoError("remove " + path, errno);
  return Ok();
}

Result<bool> PathExists(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) return false;
  return ErrnoError("stat " + path, err);
}

Status SyncFile(std::FILE* file) {
  if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) return ErrnoError("sync", errno);
  return Ok();
}

}  // namespace brim::platform
