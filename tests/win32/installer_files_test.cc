// The installer's file steps with the Windows file and text services: an old file held open
// (no delete sharing) is still rewritten, GBK comes from code page 936, a character outside GBK
// leaves the file empty, and the copy is flushed.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "installer/files.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/win32/win32_backends.h"
#include "tests/win32/check.h"

using brim::platform::win32::Wide;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(std::filesystem::path(Wide(path)), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Log(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[512];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  return text;
}

}  // namespace

int main() {
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  const std::string dir = brim::platform::win32::Utf8(temp) + "brim files 测试 " +
                          std::to_string(::GetCurrentProcessId()) + "\\";
  ::CreateDirectoryW(Wide(dir).c_str(), nullptr);
  const std::string bat = dir + "BrimCleanNRPT.bat";

  std::FILE* log_file = std::tmpfile();
  brim::installer::Printer out(log_file, [] { return std::tm{}; });

  // GBK through code page 936, into a folder whose name is not ASCII.
  brim::installer::NewFileWithContent(out, "echo 中文\n", bat);
  CHECK_EQ(ReadAll(bat), std::string("echo \xd6\xd0\xce\xc4\n"));

  // Held open by someone who allows writing but not deleting: removal fails, rewrite works.
  HANDLE held = ::CreateFileW(Wide(bat).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  CHECK(held != INVALID_HANDLE_VALUE);
  const size_t before = Log(log_file).size();
  brim::installer::NewFileWithContent(out, "echo new\n", bat);
  ::CloseHandle(held);
  const std::string log = Log(log_file).substr(before);
  CHECK(log.find(" delete  " + bat + "  file error: remove " + bat) != std::string::npos);
  CHECK_EQ(ReadAll(bat), std::string("echo new\n"));

  // A character GBK cannot hold: the error is logged and the file stays empty.
  brim::installer::NewFileWithContent(out, "smile \xf0\x9f\x98\x80", bat);
  CHECK(Log(log_file).find("] Utf8ToGbk error: encoding:") != std::string::npos);
  CHECK_EQ(ReadAll(bat), std::string());
  CHECK(!brim::platform::Utf8ToGbk("\xe2\x82\xac\xf0\x9f\x98\x80").ok());

  // copyFile: count, bytes, and an error naming a missing source.
  const std::string copy = dir + "copy.exe";
  std::string payload(70000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13);
  {
    std::ofstream src(std::filesystem::path(Wide(dir + "src.exe")), std::ios::binary);
    src << payload;
  }
  auto copied = brim::installer::copyFile(dir + "src.exe", copy);
  CHECK(copied.ok() && *copied == 70000);
  CHECK(ReadAll(copy) == payload);
  auto missing = brim::installer::copyFile(dir + "none.exe", copy);
  CHECK(!missing.ok() && missing.error().message.find("none.exe") != std::string::npos);
  CHECK(brim::platform::PathExists(copy).value_or(false));
  CHECK(!brim::platform::PathExists(dir + "none.exe").value_or(true));
  CHECK(!brim::platform::PathExists(dir + "no dir\\none.exe").value_or(true));

  for (const char* name : {"BrimCleanNRPT.bat", "copy.exe", "src.exe"}) {
    ::DeleteFileW(Wide(dir + name).c_str());
  }
  ::RemoveDirectoryW(Wide(dir).c_str());
  std::fclose(log_file);
  return brim::wintest::Finish("installer files");
}
