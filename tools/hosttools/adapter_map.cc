/*
 * Keeps a small folder of files that ties Linux device names to adapter names, one file per device
 * with the adapter name on its first line. RecordAdapter checks both names before writing, and
 * FindDevice scans the folder to go from adapter name back to device. No state is held in memory,
 * so each lookup sees the files as they are.
 */
#include "tools/hosttools/adapter_map.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace brim::hosttools {

namespace fs = std::filesystem;

std::string AdapterMapDir(const std::string& host_root) { return host_root + "/adapters"; }

bool IsDeviceName(std::string_view name) {
  // Linux allows 15 characters plus the terminator. Without '/' or '.' in the allowed set, a valid
  // name can be appended to the folder path and stays inside it.
  if (name.empty() || name.size() > 15 || name.front() == '-') return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsAdapterName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (const char c : name) {
    // The cast keeps bytes from 0x80 up, as in UTF-8, from counting as negative. Refusing newlines
    // keeps the name on one line, as FindDevice expects.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::optional<std::string> FindDevice(const std::string& dir, const std::string& adapter_name) {
  std::error_code ec;
  // A missing folder sets ec, so the result is simply no device.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string device = it->path().filename().string();
    if (!IsDeviceName(device)) continue;  // our temporary files start with '.'
    std::ifstream in(it->path());
    std::string line;
    if (in && std::getline(in, line) && line == adapter_name) return device;
  }
  return std::nullopt;
}

Status RecordAdapter(const std::string& dir, const std::string& device,
                     const std::string& adapter_name) {
  if (!IsDeviceName(device)) return MakeError("invalid device name: " + device);
  if (!IsAdapterName(adapter_name)) return MakeError("invalid adapter name");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return MakeError("cannot create " + dir + ": " + ec.message(), ec.value());
  const std::string target = dir + "/" + device;
  // Lies in the same folder because rename is atomic only within one filesystem. The process id
  // keeps concurrent writers apart.
  const std::string temp = dir + "/." + device + "." + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::trunc);
    out << adapter_name << '\n';
    // Brings buffered write errors out before the stream is checked.
    out.flush();
    if (!out) {
      fs::remove(temp, ec);
      return MakeError("cannot write " + temp);
    }
  }
  fs::rename(temp, target, ec);
  if (ec) {
    // A separate code, so the cleanup does not overwrite the rename error reported below.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return MakeError("cannot write " + target + ": " + ec.message(), ec.value());
  }
  return Ok();
}

Status ForgetDevice(const std::string& dir, const std::string& device) {
  if (!IsDeviceName(device)) return MakeError("invalid device name: " + device);
  std::error_code ec;
  fs::remove(dir + "/" + device, ec);
  if (ec) return MakeError("cannot remove " + dir + "/" + device + ": " + ec.message(), ec.value());
  return Ok();
}

std::string NextDeviceName(const std::function<bool(const std::string&)>& taken) {
  for (int i = 0; i < 100; ++i) {
    std::string name = "brimtun" + std::to_string(i);
    if (!taken(name)) return name;
  }
  return {};
}

}  // namespace brim::hosttools
