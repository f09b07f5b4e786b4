// Owner-only folders and files: created with a protected DACL (nothing inherited from the parent)
// granting full control to SYSTEM, the Administrators group and the owner, and nobody else.
#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/win32/win32_backends.h"

namespace brim::platform {

namespace {

// D:P stops entries coming down from the parent folder, and OICI passes each entry on to the files
// and folders made inside. OW stands for whoever owns the object at the time of the access check.
constexpr wchar_t kPrivateSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";

class PrivateSecurity {
 public:
  // The conversion allocates descriptor_, and attributes_ only points at it, so the object must
  // outlive each create call that uses attributes().
  PrivateSecurity() {
    ok_ = ::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateSddl, SDDL_REVISION_1,
                                                                 &descriptor_, nullptr) != 0;
    // Read at once, before another system call can overwrite it.
    if (!ok_) error_ = ::GetLastError();
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~PrivateSecurity() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  // A copy would free the same descriptor a second time.
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  // Must pass before attributes() is used: after a failed conversion the descriptor pointer is
  // null, and Windows would then apply default security instead of refusing.
  Status Check() const {
    return ok_ ? Ok() : win32::SystemError("private security descriptor", error_);
  }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
  bool ok_ = false;
  DWORD error_ = 0;
};

std::wstring WindowsPath(const std::string& path) {
  std::wstring wide = win32::Wide(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

// False also when the attributes cannot be read. INVALID_FILE_ATTRIBUTES has all bits set, so
// without the first test a missing path would pass for a folder.
bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Where the folders that may be created begin: after "C:\", "\\server\share\" or "\\?\C:\".
size_t FirstCreatable(const std::wstring& path) {
  size_t start = 0;
  if (path.rfind(L"\\\\?\\", 0) == 0) start = 4;
  if (path.size() >= start + 2 && path[start + 1] == L':') {
    return start + 2 < path.size() && path[start + 2] == L'\\' ? start + 3 : start + 2;
  }
  if (start == 0 && path.rfind(L"\\\\", 0) == 0) {
    // Server and share name are not folders one can create.
    size_t end = path.find(L'\\', 2);
    if (end != std::wstring::npos) end = path.find(L'\\', end + 1);
    // A share without a trailing backslash has nothing after it to create, so the whole length is
    // returned.
    return end == std::wstring::npos ? path.size() : end + 1;
  }
  return path.rfind(L'\\', 0) == 0 ? 1 : 0;
}

// A folder that already exists counts as success and is left as it is.
Status MakeOne(const std::wstring& path, PrivateSecurity& security) {
  if (IsDirectory(path)) return Ok();
  if (::CreateDirectoryW(path.c_str(), security.attributes())) return Ok();
  // Saved first, because the second IsDirectory call can replace the last error.
  const DWORD error = ::GetLastError();
  if (IsDirectory(path)) return Ok();  // made by someone else meanwhile
  return win32::SystemError("cannot create folder " + win32::Utf8(path), error);
}

}  // namespace

// Creates the missing folders from the top down. "C:/a//b/" becomes "C:\a\\b" with first = 3; the
// loop makes "C:\a" at index 4, skips the doubled backslash at index 5, and the final call makes
// the full path.
Status CreatePrivateDirectories(const std::string& path) {
  if (path.empty()) return MakeError("cannot create folder: empty path", kNotFound);
  PrivateSecurity security;
  if (Status ready = security.Check(); !ready) return ready;
  std::wstring full = WindowsPath(path);
  const size_t first = FirstCreatable(full);
  while (full.size() > first && full.size() > 1 && full.back() == L'\\') full.pop_back();
  // Only a root is left, which can exist but cannot be created here.
  if (full.size() <= first) return IsDirectory(full) ? Ok() : MakeError("no such drive: " + path);
  for (size_t slash = full.find(L'\\', first); slash != std::wstring::npos;
       slash = full.find(L'\\', slash + 1)) {
    // A backslash right at the start or after another one ends no new folder name.
    if (slash == first || full[slash - 1] == L'\\') continue;
    if (Status made = MakeOne(full.substr(0, slash), security); !made) return made;
  }
  return MakeOne(full, security);
}

// Ownership moves from handle to descriptor to stream. Each failure closes just the outermost
// owner reached so far, and on success the caller closes the stream with fclose.
Result<std::FILE*> OpenPrivateFile(const std::string& path, PrivateOpen mode) {
  PrivateSecurity security;
  if (Status ready = security.Check(); !ready) return ready.error();
  const std::wstring wide = WindowsPath(path);
  // Append keeps what the file holds and creates it when missing.
  DWORD disposition = OPEN_ALWAYS;
  int fd_flags = _O_WRONLY | _O_BINARY;
  const char* stream_mode = "wb";
  switch (mode) {
    case PrivateOpen::kAppend:
      // The C runtime then moves to the end of the file before each write.
      fd_flags |= _O_APPEND;
      stream_mode = "ab";
      break;
    case PrivateOpen::kTruncate:
      disposition = CREATE_ALWAYS;
      break;
    case PrivateOpen::kCreateNew:
      // DeleteFileW removes a link itself; a folder at the path stays and the create fails.
      if (!::DeleteFileW(wide.c_str())) {
        const DWORD error = ::GetLastError();
        // A missing file is what this mode wants. A missing folder is let through too, and the
        // create below reports it.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
          return win32::SystemError("cannot remove " + path, error);
        }
      }
      // Fails if something appears at the path between the delete and the create, so an existing
      // file is not opened by this mode.
      disposition = CREATE_NEW;
      break;
    default:
      return MakeError("cannot open " + path + ": unknown mode");
  }
  // Others may read and write meanwhile, but without FILE_SHARE_DELETE they cannot delete or
  // rename the file while it is open.
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                security.attributes(), disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return win32::SystemError("cannot open " + path, ::GetLastError());
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), fd_flags);
  if (fd == -1) {
    ::CloseHandle(handle);
    return MakeError("cannot open " + path + ": no descriptor for the handle");
  }
  std::FILE* file = ::_fdopen(fd, stream_mode);
  if (file == nullptr) {
    ::_close(fd);  // closes the handle too
    return MakeError("cannot open " + path + ": no stream for the descriptor");
  }
  return file;
}

Result<std::FILE*> OpenFile(const std::string& path, const char* mode) {
  std::wstring wide_mode;
  // Widens byte by byte, which is enough for ASCII mode letters. The mode must not be null.
  for (const char* p = mode; *p != '\0'; ++p) wide_mode.push_back(static_cast<wchar_t>(*p));
  std::FILE* file = ::_wfopen(win32::Wide(path).c_str(), wide_mode.c_str());
  if (file == nullptr) {
    // Saved before the message is built, since those calls may change errno.
    const int err = errno;
    return MakeError("open " + path + ": " + std::generic_category().message(err),
                     err == ENOENT ? kNotFound : err);
  }
  return file;
}

Result<std::FILE*> OpenRegularFile(const std::string& path) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open; pipes and character devices
  // (CON, NUL, COM1) open without waiting and are told apart by their type.
  HANDLE handle = ::CreateFileW(WindowsPath(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return win32::SystemError("open " + path, ::GetLastError());
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // The type is tested first, so only a disk handle is asked for file information.
  if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::CloseHandle(handle);
    return MakeError("open " + path + ": not a regular file", EINVAL);
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd == -1) {
    ::CloseHandle(handle);
    return MakeError("open " + path + ": no descriptor for the handle");
  }
  std::FILE* file = ::_fdopen(fd, "rb");
  if (file == nullptr) {
    ::_close(fd);  // closes the handle too
    return MakeError("open " + path + ": no stream for the descriptor");
  }
  return file;
}

// A missing file is an error here, not a success.
Status RemoveFile(const std::string& path) {
  if (!::DeleteFileW(win32::Wide(path).c_str())) {
    return win32::SystemError("remove " + path, ::GetLastError());
  }
  return Ok();
}

// True for folders as well as files. Only the two "not found" codes mean false; others, such as
// denied access, come back as errors because they leave the question open.
Result<bool> PathExists(const std::string& path) {
  if (::GetFileAttributesW(win32::Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
  return win32::SystemError("stat " + path, code);
}

Status SyncFile(std::FILE* file) {
  // The stream's own buffer has to reach Windows first, or the flush below would miss it.
  if (std::fflush(file) != 0) {
    const int err = errno;
    return MakeError("sync: " + std::generic_category().message(err), err);
  }
  // The handle still belongs to the stream and must not be closed here.
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
  if (!::FlushFileBuffers(handle)) return win32::SystemError("sync", ::GetLastError());
  return Ok();
}

}  // namespace brim::platform
