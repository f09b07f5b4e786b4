// The host watchdog: at start-up a script is written and started as a process of its own that
// waits for this process to end and then removes our name-resolution rules and ends the tunnel
// executable. A second script only removes the rules (the rule removal's fall-back runs it).
#pragma once

#include <string>
#include <string_view>

namespace brim::client {

inline constexpr std::string_view kDaemonScriptName = "BrimServiceDaemon.bat";
inline constexpr std::string_view kCleanNrptBatName = "BrimCleanNRPT.bat";

// Which kind of script the machine runs: Windows batch files, or POSIX shell scripts acting on
// the host root of the Linux host.
enum class ScriptForm { kWindowsBatch, kPosixShell };

// Decided by the platform's path separator.
ScriptForm CurrentScriptForm();

// The watchdog batch file for core service process `pid` and tunnel image `image_name` (with or
// without ".exe").
std::string WindowsDaemonScript(int pid, std::string_view image_name);
// The two-line rule clean-up batch file.
std::string WindowsCleanNrptScript();

// The same duties on the Linux host whose emulated machine lives in `host_root`: wait for `pid`
// to end, delete the rule keys from the registry tree, end the tunnel executable by image name
// and delete the TUN device recorded for the tunnel adapter.
std::string PosixDaemonScript(int pid, std::string_view image_name, const std::string& host_root);
std::string PosixCleanNrptScript(const std::string& host_root);

// Starts `command_line` (a script path) as a process of its own that outlives this one and is
// never waited for. "CreateProcess success", or "CreateProcess failed with error:" and the
// system's error number.
std::string ExecuteScript(const std::string& command_line);

// StartDaemonProcess, then WriteCleanNrptBat.
void PlatformInit();
// Writes the watchdog script into the temporary folder and starts it.
void StartDaemonProcess();
// Writes the rule clean-up script into the temporary folder.
void WriteCleanNrptBat();

}  // namespace brim::client
