/*
 * Provides the installer's file, text and time services with the C library, POSIX calls and iconv.
 * No state is kept between calls, and failures come back as an Error holding the system's text and
 * the errno value.
 */
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "installer/os.h"

namespace brim::installer::os {

namespace {

// Receives the errno value instead of reading it, so the string building here cannot disturb it.
Error ErrnoError(const std::string& op, const std::string& path, int err) {
  return MakeError(op + " " + path + ": " + std::strerror(err), err);
}

}  // namespace

Result<std::FILE*> OpenFile(const std::string& path, const char* mode) {
  std::FILE* file = std::fopen(path.c_str(), mode);
  if (file == nullptr) return ErrnoError("open", path, errno);
  return file;
}

Status RemoveFile(const std::string& path) {
  // unlink removes a symbolic link itself and not its target. A missing file counts as an error.
  if (::unlink(path.c_str()) != 0) return ErrnoError("remove", path, errno);
  return Ok();
}

Result<bool> PathExists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling symbolic link still counts as existing.
  if (::lstat(path.c_str(), &info) == 0) return true;
  // ENOTDIR means that a parent in the path is not a directory, so nothing can exist below it.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return ErrnoError("stat", path, errno);
}

Status SyncFile(std::FILE* file) {
  // fflush must come first: it moves the stdio buffer to the kernel, and fsync can only force out
  // what the kernel has.
  if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) {
    const int err = errno;
    return MakeError(std::string("sync: ") + std::strerror(err), err);
  }
  return Ok();
}

Result<std::string> Utf8ToGbk(std::string_view utf8) {
  iconv_t cd = ::iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return MakeError(std::string("iconv_open: ") + std::strerror(errno), errno);
  }
  // A UTF-8 character takes at least one byte and a GBK one at most two, so twice the input is
  // enough. A single three-byte Chinese character gets 10 bytes, uses 2, and the final resize cuts
  // 10 - 8 to 2.
  std::string out(utf8.size() * 2 + 4, '\0');
  char* in_ptr = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  const size_t rc = ::iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  // Saved before iconv_close, which may overwrite errno.
  const int err = errno;
  ::iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) {
    // iconv lowers in_left as it converts, so the difference is the offset where it stopped: 5
    // bytes with 3 left gives byte 2.
    const size_t at = utf8.size() - in_left;
    return MakeError("encoding: cannot convert byte " + std::to_string(at) + " to GBK (" +
                         std::strerror(err) + ")",
                     err);
  }
  out.resize(out.size() - out_left);
  return out;
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

}  // namespace brim::installer::os
