// Owner-only folders and files on Windows: created, written, appended, replaced, and carrying a
// protected DACL of exactly SYSTEM, Administrators and the owner (under Wine: readable by the
// owner only).
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "platform/win32/win32_backends.h"
#include "tests/win32/check.h"

using brim::platform::CreatePrivateDirectories;
using brim::platform::OpenPrivateFile;
using brim::platform::OpenRegularFile;
using brim::platform::PrivateOpen;
using brim::platform::win32::Utf8;
using brim::platform::win32::Wide;

namespace {

// Drives the private file and folder functions through one sequence in a temporary tree, then
// reads back contents and DACLs with plain Win32 calls. ReadDacl gathers the facts about a path
// and IsPrivate judges them, by different rules under Wine and on Windows. The steps in main
// depend on their order, because each write to the log starts from what the previous one left.
// Cleanup is checked too, by the root folder being gone.
bool IsDirectory(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would pass
  // as a directory.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool WriteVia(const std::string& path, PrivateOpen mode, const std::string& data) {
  auto file = OpenPrivateFile(path, mode);
  if (!file.ok()) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), file.message().c_str());
    return false;
  }
  const bool written = std::fwrite(data.data(), 1, data.size(), *file) == data.size();
  // fclose comes first so the file is closed even after a short write; it also reports buffered
  // data that could not be flushed.
  return std::fclose(*file) == 0 && written;
}

// Binary mode keeps any carriage return visible to the comparison. A file that cannot be opened
// reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(Wide(path).c_str(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and the Windows one does not.
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string CurrentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  // Holds TOKEN_USER together with the SID its pointer refers to, so the SID must be converted
  // while the buffer is alive.
  BYTE buffer[256];
  DWORD size = 0;
  std::string text;
  if (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    wchar_t* sid = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
      text = Utf8(sid);
      ::LocalFree(sid);
    }
  }
  ::CloseHandle(token);
  return text;
}

struct Dacl {
  bool read = false;
  bool is_protected = false;
  std::set<std::string> granted;  // SIDs of allowed ACEs
  // Counts entries of every type, while the set above merges repeats: two allow entries for one
  // SID give 2 here but one member there.
  int aces = 0;
  // Stays true for an empty list, so IsPrivate also looks at the entry count.
  bool all_full_control = true;
};

// The DACL pointer refers into the descriptor, which is therefore freed only after the loop. If
// the query fails, `read` stays false and IsPrivate rejects the result.
Dacl ReadDacl(const std::string& path) {
  Dacl result;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return result;
  }
  result.read = true;
  wchar_t* sddl = nullptr;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr)) {
    std::printf("files: %s: %s\n", path.c_str(), Utf8(sddl).c_str());
    ::LocalFree(sddl);
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    result.is_protected = (control & SE_DACL_PROTECTED) != 0;
  }
  for (WORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    ++result.aces;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    // A deny entry has already been counted, so three correct grants plus one deny give 4 and fail
    // the Windows rule of exactly 3.
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    if (allowed->Mask != FILE_ALL_ACCESS) result.all_full_control = false;
    wchar_t* sid = nullptr;
    // The SID is stored inside the entry itself, starting at SidStart, so that field's address is
    // the SID's address.
    if (::ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), &sid)) {
      result.granted.insert(Utf8(sid));
      ::LocalFree(sid);
    }
  }
  ::LocalFree(descriptor);
  return result;
}

// Windows keeps the DACL as written: protected, full control for SYSTEM, Administrators and the
// owner, nothing else. Wine keeps no DACL: it turns it into Unix mode bits and reads back what
// those give, so there only the owner and SYSTEM may appear, and nobody else.
bool IsPrivate(const Dacl& dacl) {
  if (!dacl.read) return false;
  if (UnderWine()) {
    // Only a minimum count here, since the set of SIDs already rules out anyone else.
    return dacl.aces >= 1 && dacl.all_full_control &&
           dacl.granted == std::set<std::string>{"S-1-5-18", CurrentUserSid()};
  }
  // In order: SYSTEM, Administrators and Owner Rights. The last stands for whoever owns the file,
  // so the current user's SID is not needed as it is under Wine.
  return dacl.is_protected && dacl.aces == 3 && dacl.all_full_control &&
         dacl.granted == std::set<std::string>{"S-1-5-18", "S-1-5-32-544", "S-1-3-4"};
}

}  // namespace

int main() {
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  const std::string root = Utf8(temp) + "brim-files-" + std::to_string(::GetCurrentProcessId());
  const std::string folder = root + "\\QorPylonCoreservice\\log";

  CHECK(CreatePrivateDirectories(folder + "\\").ok());
  CHECK(IsDirectory(root) && IsDirectory(folder));
  CHECK(IsPrivate(ReadDacl(root)));
  CHECK(IsPrivate(ReadDacl(folder)));
  CHECK(CreatePrivateDirectories(folder).ok());  // again: all there
  CHECK(CreatePrivateDirectories(root + "/forward/slashes").ok());
  CHECK(IsDirectory(root + "\\forward\\slashes"));
  CHECK(!CreatePrivateDirectories("").ok());

  const std::string log = folder + "\\BrimClientCoreService.log";
  CHECK(WriteVia(log, PrivateOpen::kAppend, "one\n"));
  CHECK(WriteVia(log, PrivateOpen::kAppend, "two\n"));
  CHECK_EQ(ReadAll(log), std::string("one\ntwo\n"));  // binary: no CR added
  CHECK(IsPrivate(ReadDacl(log)));
  CHECK(WriteVia(log, PrivateOpen::kTruncate, "three"));
  CHECK_EQ(ReadAll(log), std::string("three"));
  CHECK(WriteVia(log, PrivateOpen::kCreateNew, "four"));
  CHECK_EQ(ReadAll(log), std::string("four"));
  CHECK(IsPrivate(ReadDacl(log)));
  CHECK(WriteVia(folder + "\\new.gz", PrivateOpen::kTruncate, "gz"));
  CHECK(IsPrivate(ReadDacl(folder + "\\new.gz")));

  // A file where a folder should be, a folder where a file should be.
  CHECK(!CreatePrivateDirectories(log + "\\below").ok());
  CHECK(!OpenPrivateFile(folder, PrivateOpen::kCreateNew).ok());
  CHECK(!OpenPrivateFile(folder, PrivateOpen::kAppend).ok());
  CHECK(IsDirectory(folder));

  // The check tells apart what is created the ordinary way in the same temporary folder.
  {
    const std::string plain =
        Utf8(temp) + "brim-files-plain-" + std::to_string(::GetCurrentProcessId());
    HANDLE file = ::CreateFileW(Wide(plain).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    CHECK(file != INVALID_HANDLE_VALUE);
    ::CloseHandle(file);
    const Dacl ordinary = ReadDacl(plain);
    CHECK(ordinary.read && !IsPrivate(ordinary));
    ::DeleteFileW(Wide(plain).c_str());
  }

  // Only a regular file opens for reading; a folder, a device and a pipe are refused at once.
  {
    auto regular = OpenRegularFile(log);
    CHECK(regular.ok());
    if (regular.ok()) {
      char buf[8] = {};
      CHECK(std::fread(buf, 1, sizeof buf, *regular) == 4);
      CHECK_EQ(std::string(buf, 4), std::string("four"));
      std::fclose(*regular);
    }
    const std::string pipe_name =
        "\\\\.\\pipe\\brim-files-" + std::to_string(::GetCurrentProcessId());
    HANDLE pipe = ::CreateNamedPipeW(Wide(pipe_name).c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    CHECK(pipe != INVALID_HANDLE_VALUE);
    for (const std::string& other : {folder, std::string("NUL"), pipe_name}) {
      auto refused = OpenRegularFile(other);
      if (refused.ok()) std::fclose(*refused);
      CHECK(!refused.ok());
    }
    ::CloseHandle(pipe);
  }

  for (const std::string& file : {log, folder + "\\new.gz"}) ::DeleteFileW(Wide(file).c_str());
  for (const std::string& dir : {root + "\\forward\\slashes", root + "\\forward", folder,
                                 root + "\\QorPylonCoreservice", root}) {
    ::RemoveDirectoryW(Wide(dir).c_str());
  }
  CHECK(!IsDirectory(root));
  return brim::wintest::Finish("files");
}
