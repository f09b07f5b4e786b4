/*
 * Provides the installer's file, text and time services on Windows. UTF-8 paths are turned into
 * UTF-16 for the wide calls, and system messages are turned back into UTF-8. C runtime failures
 * are read from errno and Win32 failures from GetLastError, so the number in an Error comes from
 * one of two code sets depending on the call that failed.
 */
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "installer/os.h"

namespace brim::installer::os {

namespace {

std::wstring Wide(const std::string& utf8) {
  // MultiByteToWideChar treats a zero length as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  // The first call only measures and the second fills. The length is passed explicitly, so no
  // terminator is counted. Malformed bytes are not refused here, unlike in Utf8ToGbk.
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

// Widening character by character is right only for ASCII, which fopen modes such as "w+b" are.
std::wstring WideMode(const char* mode) {
  std::wstring out;
  for (const char* p = mode; *p != '\0'; ++p) out.push_back(static_cast<wchar_t>(*p));
  return out;
}

std::string SystemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, which is why the pointer's address is passed in place of a
  // buffer and LocalFree is needed later. Inserts are ignored because no arguments are supplied
  // for placeholders such as %1.
  const DWORD size = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (size > 0 && buffer != nullptr) {
    const int len = ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(size), nullptr, 0,
                                          nullptr, nullptr);
    text.resize(static_cast<size_t>(len));
    ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(size), text.data(), len, nullptr,
                          nullptr);
    ::LocalFree(buffer);
    // System messages normally end in a line break, which would split the error line they are put
    // into.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
  }
  // A code without a system text still gives something readable, for example "error 12345".
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

Error LastError(const std::string& op, const std::string& path) {
  // Has to run straight after the failed call, since a later Win32 call may replace the code. For
  // the same reason it is read before the message is built.
  const DWORD code = ::GetLastError();
  return MakeError(op + " " + path + ": " + SystemMessage(code), static_cast<int>(code));
}

}  // namespace

Result<std::FILE*> OpenFile(const std::string& path, const char* mode) {
  std::FILE* file = ::_wfopen(Wide(path).c_str(), WideMode(mode).c_str());
  if (file == nullptr) {
    const int err = errno;
    return MakeError("open " + path + ": " + std::strerror(err), err);
  }
  return file;
}

Status RemoveFile(const std::string& path) {
  // DeleteFileW fails for a missing file and for a directory, and both are returned as errors.
  if (!::DeleteFileW(Wide(path).c_str())) return LastError("remove", path);
  return Ok();
}

Result<bool> PathExists(const std::string& path) {
  // Asking for attributes does not open the file and works for directories too. Only the two
  // not-found codes below mean absence, so denied access, for example, stays an error.
  if (::GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
  return MakeError("stat " + path + ": " + SystemMessage(code), static_cast<int>(code));
}

Status SyncFile(std::FILE* file) {
  // The stdio buffer has to reach the system before FlushFileBuffers can force it to disk. That
  // call needs a handle with write access, so the stream must be open for writing.
  if (std::fflush(file) != 0) return MakeError(std::string("sync: ") + std::strerror(errno), errno);
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
  if (!::FlushFileBuffers(handle)) {
    const DWORD code = ::GetLastError();
    return MakeError("sync: " + SystemMessage(code), static_cast<int>(code));
  }
  return Ok();
}

Result<std::string> Utf8ToGbk(std::string_view utf8) {
  // Zero is the failure value of the size calls below, so empty text must not reach them.
  if (utf8.empty()) return std::string();
  // The conversion goes through UTF-16: a three-byte Chinese character becomes one wide unit and
  // then two GBK bytes. The flag makes malformed UTF-8 give size 0 instead of replacement
  // characters.
  const int wide_size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                              static_cast<int>(utf8.size()), nullptr, 0);
  if (wide_size == 0) return MakeError("encoding: invalid UTF-8 text");
  std::wstring wide(static_cast<size_t>(wide_size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        wide.data(), wide_size);
  BOOL used_default = FALSE;
  // WC_NO_BEST_FIT_CHARS stops Windows from quietly choosing a similar character. Such a character
  // is replaced by the default one instead, which sets used_default and lets the check below
  // refuse the text.
  const int size = ::WideCharToMultiByte(936, WC_NO_BEST_FIT_CHARS, wide.data(), wide_size, nullptr,
                                         0, nullptr, &used_default);
  if (size == 0) return MakeError("encoding: " + SystemMessage(::GetLastError()));
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(936, WC_NO_BEST_FIT_CHARS, wide.data(), wide_size, out.data(), size,
                        nullptr, &used_default);
  // A replaced character means GBK cannot hold it.
  if (used_default) return MakeError("encoding: a character cannot be represented in GBK");
  return out;
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  // The caller's own structure is filled, so no shared static buffer is involved.
  std::tm local{};
  ::localtime_s(&local, &now);
  return local;
}

}  // namespace brim::installer::os
