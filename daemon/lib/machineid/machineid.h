// Device identity: machine identifier, OS version and bit width, platform text, MAC address,
// host and device information, system drive, and two small text helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon/model/model.h"
#include "platform/network_info.h"
#include "platform/result.h"

namespace brim::machineid {

// The application identifier the machine identifier is derived for.
inline constexpr std::string_view kAppId = "com.tarnwick.client";

inline constexpr std::string_view kCryptographyKey = "SOFTWARE\\Microsoft\\Cryptography";
inline constexpr std::string_view kCurrentVersionKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// --- pure rules ---

// HMAC-SHA256 of `app_id` keyed by `guid`, as 64 lowercase hex characters.
std::string protect(std::string_view app_id, std::string_view guid);

// The machine identifier for a MachineGuid: MD5 hex of protect(kAppId, guid).
std::string MachineIdFromGuid(std::string_view guid);

// Product name as reported: "Windows 10" becomes "Windows 11" from build 22000 on, "Microsoft "
// is put in front when missing, and a service-pack name is appended after a blank.
std::string NormaliseProductName(std::string name, std::string_view build_number,
                                 std::string_view csd_version);

// "7", "8", "10", "11", "12" by plain substring tests in that order, else "unknown".
std::string OsVersionFromProductName(std::string_view product_name);

// windows_<version|*>_<width|*>, compared without regard to case.
bool MatchOperatingSystemWith(std::string_view pattern, std::string_view os_version,
                              std::string_view arch);

// Whether `ip` (v4 or v6 text) is a global unicast address; false when it does not parse.
bool IsGlobalUnicast(std::string_view ip);

// The hardware address of the last up, non-loopback adapter with a global unicast address, as
// "00:1a:2b:3c:4d:5e"; empty when none qualifies or that adapter has no hardware address.
std::string MacFromAdapters(const std::vector<platform::NetAdapter>& adapters);

// Percent with two decimals ("12.50").
std::string FormatPercent(double percent);

// Used share of physical memory in percent; 0 when the total is unknown.
double MemoryUsedPercent(uint64_t total_bytes, uint64_t available_bytes);

// Second line of `wmic os get systemdrive` output, trimmed; error when there is none.
Result<std::string> ParseWmicSystemDrive(std::string_view output);

// --- operations on this machine (through the platform seams) ---

// MachineGuid of this machine; error "machineid: <reason>".
Result<std::string> ID();

// The identifier derived for `app_id` from this machine's MachineGuid.
Result<std::string> ProtectedID(std::string_view app_id);

// The machine identifier, computed at the first successful call and then kept. When MachineGuid
// cannot be read the error is logged, "" is returned and the next call tries again.
std::string GetMachineId();

std::string GetOSVersion();
std::string GetArch();

// "windows_<version>_<width>", computed at the first call and kept.
std::string GetPlatform();

bool MatchOperatingSystem(std::string_view pattern);

// MAC address text; the machine identifier when the adapters cannot be listed.
std::string GetMacAddress();

struct HostInfo {
  std::string hostname;
  std::string os;
  std::string platform;  // product name
  std::string platform_version;
  std::string host_id;
};

// All fields empty when the host name cannot be read.
HostInfo GetHostInfoes();

// Product name of this Windows, normalised; "" when it cannot be read.
std::string ProductName();

// Measures CPU load over 3 s (blocking), reads processor model and memory. A field whose
// measurement failed is left empty (and the failure logged).
model::DeviceInfo GetDeviceInfo();

// "C:"-like system drive, kept after the first success.
Result<std::string> GetWindowsInstallDrive();

// MD5 of the text's bytes, 32 lowercase hex characters.
std::string MD5Encode(std::string_view text);

// GB18030 bytes decoded to UTF-8 when `charset` is "GB18030"; other charsets are taken as they
// are. Undecodable GB18030 input is returned unchanged.
std::string ConvertByte2String(std::string_view bytes, std::string_view charset);

}  // namespace brim::machineid
