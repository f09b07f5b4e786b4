#include "daemon/lib/machineid/machineid.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "daemon/lib/timing/timing.h"
#include "daemon/logger/logger.h"
#include "platform/host.h"
#include "platform/strings.h"
#include "platform/text.h"

namespace brim::machineid {
namespace {

std::string Hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High nibble first, so byte 0x0a becomes "0a" and leading zeros are kept.
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

// Logged where it arises, like every error of the device identity.
Error Fail(std::string message) {
  logger::Error(std::string_view(message));
  return MakeError(std::move(message));
}

// What is read once per host (the platform layer's host generation): the machine's
// identifier, its platform text and its system drive. Keyed like the one injected host, so a
// host swapped in (a test, a new process) is read afresh; the service keeps the values in its
// shared state.
struct Derived {
  uint64_t generation = 0;
  std::string machine_id;
  std::string platform;
  std::string drive;
};
std::mutex cache_mutex;
Derived derived;

// The cache, emptied first when the host changed since it was filled. Call under cache_mutex.
Derived& Cache() {
  const uint64_t now = platform::HostGeneration();
  if (derived.generation != now) {
    derived = Derived{};
    derived.generation = now;
  }
  return derived;
}

std::string RegistryText(std::string_view key, const std::string& name) {
  auto* registry = platform::Current().registry;
  // A missing registry and a failed read both become "", so callers cannot tell them from an empty
  // value.
  if (registry == nullptr) return {};
  auto value = registry->GetString(std::string(key), name);
  return value ? *value : std::string();
}

}  // namespace

std::string protect(std::string_view app_id, std::string_view guid) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The guid is the key and app_id the message. Swapping them would change the identifier of every
  // machine.
  HMAC(EVP_sha256(), guid.data(), static_cast<int>(guid.size()),
       reinterpret_cast<const unsigned char*>(app_id.data()), app_id.size(), digest, &size);
  return Hex(digest, size);
}

// MD5 runs over the 64 hex characters, not over the 32 raw digest bytes. ProtectedID takes the
// same steps, so both agree for kAppId; change them together.
std::string MachineIdFromGuid(std::string_view guid) { return MD5Encode(protect(kAppId, guid)); }

std::string MD5Encode(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  return Hex(digest, size);
}

std::string NormaliseProductName(std::string name, std::string_view build_number,
                                 std::string_view csd_version) {
  if (auto pos = name.find("Windows 10"); pos != std::string::npos) {
    int build = 0;
    auto trimmed = platform::Trim(build_number);
    auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), build);
    if (ec == std::errc() && end == trimmed.data() + trimmed.size() && build >= 22000) {
      name.replace(pos, 10, "Windows 11");
    }
  }
  if (!name.starts_with("Microsoft")) name = "Microsoft " + name;
  if (!csd_version.empty()) {
    name += ' ';
    name += csd_version;
  }
  return name;
}

std::string OsVersionFromProductName(std::string_view product_name) {
  for (std::string_view version : {"7", "8", "10", "11", "12"}) {
    // "Microsoft Windows 11 Pro" misses on 7, 8 and 10 and then matches 11. An empty name matches
    // nothing.
    if (product_name.find(version) != std::string_view::npos) return std::string(version);
  }
  return "unknown";
}

bool MatchOperatingSystemWith(std::string_view pattern, std::string_view os_version,
                              std::string_view arch) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    auto pos = pattern.find('_', start);
    parts.push_back(pattern.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() != 3 || platform::AsciiLower(parts[0]) != "windows") return false;
  if (parts[1] != "*" && platform::AsciiLower(parts[1]) != platform::AsciiLower(os_version))
    return false;
  if (parts[2] != "*" && platform::AsciiLower(parts[2]) != platform::AsciiLower(arch)) return false;
  return true;
}

bool IsGlobalUnicast(std::string_view ip) {
  // Numeric addresses only; a zone ("fe80::1%2") is not part of one.
  if (ip.find('%') != std::string_view::npos) return false;
  std::error_code parse_error;
  auto address = asio::ip::make_address(std::string(ip), parse_error);
  if (parse_error) return false;
  // An IPv4-mapped address follows the IPv4 rules.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) {
    const auto v4 = address.to_v4().to_bytes();
    if (address.is_unspecified() || address.is_loopback() || address.is_multicast()) return false;
    if (v4[0] == 169 && v4[1] == 254) return false;                                  // link-local
    if (v4[0] == 255 && v4[1] == 255 && v4[2] == 255 && v4[3] == 255) return false;  // broadcast
    return true;
  }
  const auto v6 = address.to_v6();
  return !v6.is_unspecified() && !v6.is_loopback() && !v6.is_multicast() && !v6.is_link_local();
}

std::string MacFromAdapters(const std::vector<platform::NetAdapter>& adapters) {
  std::string result;
  for (const auto& adapter : adapters) {
    if (!adapter.up || adapter.loopback) continue;
    auto consider = [&](const std::vector<std::string>& addresses) {
      for (const auto& ip : addresses) {
        if (!IsGlobalUnicast(ip)) continue;
        std::string mac;
        for (size_t i = 0; i < adapter.hardware_address.size(); ++i) {
          // Room for ":ff" and the terminator. The cast below keeps bytes above 0x7f from being
          // sign-extended into more digits.
          char buf[4];
          std::snprintf(buf, sizeof(buf), i == 0 ? "%02x" : ":%02x",
                        static_cast<unsigned char>(adapter.hardware_address[i]));
          mac += buf;
        }
        // Overwrites instead of returning, so a later adapter replaces an earlier one, even with
        // empty text when it has no hardware address. Within one adapter the value is the same for
        // each address.
        result = mac;
      }
    };
    consider(adapter.ipv4);
    consider(adapter.ipv6);
  }
  return result;
}

std::string FormatPercent(double percent) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.2f", percent);
  return buf;
}

double MemoryUsedPercent(uint64_t total_bytes, uint64_t available_bytes) {
  if (total_bytes == 0) return 0;
  // Clamped because the unsigned subtraction would wrap to a huge number. With 8000 total and 6000
  // available, 2000 are used, giving 25.
  uint64_t used = available_bytes >= total_bytes ? 0 : total_bytes - available_bytes;
  return static_cast<double>(used) * 100.0 / static_cast<double>(total_bytes);
}

Result<std::string> ParseWmicSystemDrive(std::string_view output) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    auto pos = output.find('\n', start);
    lines.push_back(output.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (lines.size() < 2) return Fail("Failed to get system drive");
  return std::string(platform::Trim(lines[1]));
}

Result<std::string> ID() {
  auto* registry = platform::Current().registry;
  if (registry == nullptr) return Fail("machineid: no registry");
  auto key = registry->OpenKey(std::string(kCryptographyKey));
  if (!key) return Fail("machineid: " + key.message());
  // The result is tested only after Close(), so a failed read closes the key as well.
  auto value = (*key)->GetValue("MachineGuid");
  (*key)->Close();
  if (!value) return Fail("machineid: " + value.message());
  return value->text;
}

Result<std::string> ProtectedID(std::string_view app_id) {
  auto guid = ID();
  if (!guid) return guid.error();
  return MD5Encode(protect(app_id, *guid));
}

std::string GetMachineId() {
  std::lock_guard lock(cache_mutex);
  Derived& cache = Cache();
  if (!cache.machine_id.empty()) return cache.machine_id;
  auto id = ProtectedID(kAppId);
  if (!id) return {};  // logged by ID(); the next call tries again
  cache.machine_id = *id;
  logger::Info("Machine id of this device: ", cache.machine_id);
  return cache.machine_id;
}

std::string ProductName() {
  auto name = RegistryText(kCurrentVersionKey, "ProductName");
  // Stops here because normalising an empty name would yield a bare "Microsoft ".
  if (name.empty()) return {};
  return NormaliseProductName(name, RegistryText(kCurrentVersionKey, "CurrentBuildNumber"),
                              RegistryText(kCurrentVersionKey, "CSDVersion"));
}

std::string GetOSVersion() {
  // The product name alone: the traffic counters ask on every call.
  auto product = ProductName();
  auto version = OsVersionFromProductName(product);
  // An unreadable product name arrives here as empty text and is logged as unmatched too.
  if (version == "unknown") logger::Warn("没有匹配到预期的系统版本：", product);
  return version;
}

std::string GetArch() {
  auto* device = platform::Current().device;
  if (device == nullptr) return "32";
  auto bits = device->Bits();
  // A failed query counts as 32 bits, as does any width other than 64.
  return bits && *bits == 64 ? "64" : "32";
}

std::string GetPlatform() {
  {
    std::lock_guard lock(cache_mutex);
    if (const Derived& cache = Cache(); !cache.platform.empty()) return cache.platform;
  }
  char buf[128];
  std::snprintf(buf, sizeof(buf), "%s_%s_%s", "windows", GetOSVersion().c_str(), GetArch().c_str());
  std::lock_guard lock(cache_mutex);
  Derived& cache = Cache();
  if (cache.platform.empty()) cache.platform = buf;
  return cache.platform;
}

bool MatchOperatingSystem(std::string_view pattern) {
  return MatchOperatingSystemWith(pattern, GetOSVersion(), GetArch());
}

std::string GetMacAddress() {
  auto* network = platform::Current().network;
  if (network == nullptr) return GetMachineId();
  auto adapters = network->Adapters();
  if (!adapters) return GetMachineId();
  // The fallback to the machine id covers a failed listing alone. A list without a qualifying
  // adapter gives "".
  return MacFromAdapters(*adapters);
}

HostInfo GetHostInfoes() {
  auto* system = platform::Current().system;
  if (system == nullptr) return {};
  auto hostname = system->HostName();
  if (!hostname) return {};
  HostInfo info;
  info.hostname = *hostname;
  info.os = "windows";
  info.platform = ProductName();
  auto version = RegistryText(kCurrentVersionKey, "CurrentVersion");
  auto build = RegistryText(kCurrentVersionKey, "CurrentBuildNumber");
  info.platform_version = build.empty() ? version : version + " Build " + build;
  info.host_id = platform::AsciiLower(RegistryText(kCryptographyKey, "MachineGuid"));
  return info;
}

model::DeviceInfo GetDeviceInfo() {
  model::DeviceInfo info;
  info.Os = GetPlatform();
  info.DeviceId = GetMachineId();
  auto* device = platform::Current().device;
  if (device == nullptr) return info;
  auto load = device->CpuLoad(timing::Scaled(std::chrono::seconds(3)));
  if (load) {
    info.CpuUsage = FormatPercent(*load);
  } else {
    logger::Warn("CPU load cannot be measured: ", load.message());
  }
  if (auto model = device->CpuModel()) info.CpuInfo = std::string(platform::Trim(*model));
  if (auto memory = device->Memory(); memory && memory->total_bytes > 0) {
    info.MemUsage = FormatPercent(MemoryUsedPercent(memory->total_bytes, memory->available_bytes));
  }
  return info;
}

Result<std::string> GetWindowsInstallDrive() {
  {
    std::lock_guard lock(cache_mutex);
    // A new host forgets the drive read from the one before.
    if (const Derived& cache = Cache(); !cache.drive.empty()) return cache.drive;
  }
  const auto& host = platform::Current();
  std::string drive;
  if (host.system != nullptr) drive = host.system->GetEnv("SystemDrive").value_or("");
  if (drive.empty()) {
    if (host.process == nullptr) return Fail("Failed to get system drive");
    platform::Command command{"wmic", {"os", "get", "systemdrive"}, std::nullopt, "", true};
    auto output = host.process->Run(command);
    if (!output) return Fail(output.message());
    if (output->exit_code != 0) {
      return Fail("wmic exited with code " + std::to_string(output->exit_code));
    }
    auto parsed = ParseWmicSystemDrive(output->out);
    if (!parsed) return parsed.error();
    drive = *parsed;
  }
  std::lock_guard lock(cache_mutex);
  Cache().drive = drive;
  return drive;
}

std::string ConvertByte2String(std::string_view bytes, std::string_view charset) {
  if (charset == "GB18030") {
    auto text = platform::Gb18030ToUtf8(bytes);
    if (text) return *text;
    logger::Warn("GB18030 decoding failed: ", text.message());
  }
  return std::string(bytes);
}

}  // namespace brim::machineid
