#include "daemon/service/client/platform_init.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "daemon/logger/logger.h"
#include "daemon/service/common/utils/utils.h"
#include "daemon/service/tunnel/supervisor.h"
#include "daemon/service/wintun/adapter.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/strings.h"

namespace brim::client {

namespace {

namespace fs = std::filesystem;

// Both placeholders are matched as plain text, so each must keep the exact spelling used in
// kDaemonTemplate and must not occur in kRemoveRulesLine, which is already in the text when they
// are replaced.
constexpr std::string_view kPidPlaceholder = "coreservicePid";
constexpr std::string_view kVpnNamePlaceholder = "vpnName";

// Line 4 of the watchdog: removes our rule keys (PowerShell's -like ignores case, as the
// registry does) and nothing else under DnsPolicyConfig.
constexpr std::string_view kRemoveRulesLine =
    "powershell -Command \"Get-ChildItem -Path "
    "'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig' "
    "-ErrorAction SilentlyContinue | Where-Object { $_.PSChildName -like 'brim_nrpt*' } | "
    "Remove-Item -Recurse -Force\"";

// The order matters: Wait-Process holds the script until the service has ended, and only then are
// the rules removed and the tunnel stopped. REMOVE_RULES is a placeholder too, filled in by
// WindowsDaemonScript.
constexpr std::string_view kDaemonTemplate =
    "@echo off\n"
    "set processId=coreservicePid\n"
    "powershell -Command \"Wait-Process -Id %processId%\"\n"
    "REMOVE_RULES\n"
    "powershell -Command \"Stop-Process -Name 'vpnName' -Force\"\n";

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, since an empty string is found at every position.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string WithoutExe(std::string_view image_name) {
  std::string name(image_name);
  if (name.size() > 4 && platform::EqualsIgnoreCase(name.substr(name.size() - 4), ".exe")) {
    name.resize(name.size() - 4);
  }
  return name;
}

// One shell word holding `text` as it stands.
std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single quote can't be escaped inside single quotes, so the word is closed, an escaped
      // quote added and the word reopened: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// The POSIX scripts' common part: the host root, and the removal of our rule keys from the
// registry tree (one folder per key; key names match without regard to case; links are never
// followed).
std::string PosixRuleRemoval(const std::string& host_root) {
  // This line sets the script's `root` variable, which the adapter loop in PosixDaemonScript also
  // reads, so this part has to come before that loop.
  std::string text = "root=" + ShellQuote(host_root) + "\n";
  // key_folder goes down one level per name: it takes an exact match first, and otherwise compares
  // the entries in lower case. If a level is missing it returns 1, the `if` around the removal
  // fails and nothing is deleted.
  text +=
      "lower() { printf '%s' \"$1\" | tr 'ABCDEFGHIJKLMNOPQRSTUVWXYZ' "
      "'abcdefghijklmnopqrstuvwxyz'; }\n"
      "# The folder of the key path given after $1, each name matched without regard to case.\n"
      "key_folder() {\n"
      "  dir=$1\n"
      "  shift\n"
      "  for name in \"$@\"; do\n"
      "    if [ -d \"$dir/$name\" ] && [ ! -L \"$dir/$name\" ]; then\n"
      "      dir=$dir/$name\n"
      "      continue\n"
      "    fi\n"
      "    want=$(lower \"$name\")\n"
      "    next=\n"
      "    for entry in \"$dir\"/*; do\n"
      "      [ -d \"$entry\" ] && [ ! -L \"$entry\" ] || continue\n"
      "      if [ \"$(lower \"${entry##*/}\")\" = \"$want\" ]; then\n"
      "        next=$entry\n"
      "        break\n"
      "      fi\n"
      "    done\n"
      "    [ -n \"$next\" ] || return 1\n"
      "    dir=$next\n"
      "  done\n"
      "  printf '%s\\n' \"$dir\"\n"
      "}\n"
      "if policy=$(key_folder \"$root/registry/HKLM\" SYSTEM CurrentControlSet Services Dnscache "
      "Parameters DnsPolicyConfig); then\n"
      "  for key in \"$policy\"/*; do\n"
      "    [ -d \"$key\" ] && [ ! -L \"$key\" ] || continue\n"
      "    case ${key##*/} in\n"
      "      [Bb][Rr][Ii][Mm]_[Nn][Rr][Pp][Tt]*) rm -rf -- \"$key\" ;;\n"
      "    esac\n"
      "  done\n"
      "fi\n";
  return text;
}

std::string JoinTemp(std::string_view name) {
  auto* system = platform::Current().system;
  return utils::JoinPath(system != nullptr ? system->TempDir() : std::string(), name);
}

// The Linux host keeps its temporary folder directly under the host root.
std::string HostRootFromTemp(std::string temp) {
  while (temp.size() > 1 && temp.back() == '/') temp.pop_back();
  // "/srv/host/tmp/" gives "/srv/host" and "/tmp" gives "/". A name without a slash, or an empty
  // one, gives the current folder.
  const size_t slash = temp.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return temp.substr(0, slash);
}

// The scripts run with the service's full rights, so nobody else may change them between
// writing and running: a folder others can write to (and that is not sticky) loses that.
void KeepFolderOurs(const std::string& dir) {
  std::error_code ec;
  const fs::perms perms = fs::status(dir, ec).permissions();
  // Without a readable status there are no permissions to judge, so the folder is left alone.
  if (ec) return;
  const fs::perms others_write = fs::perms::group_write | fs::perms::others_write;
  if ((perms & others_write) == fs::perms::none ||
      (perms & fs::perms::sticky_bit) != fs::perms::none) {
    // In a sticky folder other users can't rename or delete files they don't own, so shared write
    // access may stay there.
    return;
  }
  // Only the group and other write bits are taken away: mode 0777 becomes 0755.
  fs::permissions(dir, others_write, fs::perm_options::remove, ec);
  logger::Warn("platform: the folder of the watchdog scripts was writable by others: ", dir);
}

// Replaces whatever is at `path` (a planted link is removed, never followed) by a new file that
// only the service's account and administrators can change. Shell scripts are made executable
// for their owner.
bool WriteScript(const std::string& path, std::string_view text, ScriptForm form) {
  // The folder is dealt with before the script exists in it; doing so afterwards would leave a
  // moment in which others could swap the new file.
  if (form == ScriptForm::kPosixShell) KeepFolderOurs(fs::path(path).parent_path().string());
  auto file = platform::OpenPrivateFile(path, platform::PrivateOpen::kCreateNew);
  if (!file) {
    logger::Error("Open file error: ", file.message(), "  path:", path);
    return false;
  }
  // Both results are worked out before either is tested, so the file is closed even after a short
  // write. fclose flushes the buffer, and an error such as a full disk may show up only there.
  const bool written = std::fwrite(text.data(), 1, text.size(), *file) == text.size();
  const bool closed = std::fclose(*file) == 0;
  if (!written || !closed) {
    logger::Error("Write file error: ", "  path:", path);
    return false;
  }
  if (form == ScriptForm::kPosixShell) {
    std::error_code ec;
    // The file is already closed here, which matters because Linux refuses to execute a file that
    // is still open for writing. The mode becomes exactly 0700.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) {
      logger::Error("Write file error: ", ec.message(), "  path:", path);
      return false;
    }
  }
  return true;
}

std::string HostRoot() {
  auto* system = platform::Current().system;
  return HostRootFromTemp(system != nullptr ? system->TempDir() : std::string());
}

}  // namespace

ScriptForm CurrentScriptForm() {
  auto* system = platform::Current().system;
  // Without a platform system object the answer is the POSIX form.
  return system != nullptr && system->PathSeparator() == "\\" ? ScriptForm::kWindowsBatch
                                                              : ScriptForm::kPosixShell;
}

std::string WindowsDaemonScript(int pid, std::string_view image_name) {
  std::string text(kDaemonTemplate);
  // The image name goes in last, so its text is never searched for the other placeholders. With
  // pid 4321 and "tunnel.exe" the script holds "set processId=4321" and stops the process named
  // 'tunnel'.
  ReplaceAll(text, "REMOVE_RULES", kRemoveRulesLine);
  ReplaceAll(text, kPidPlaceholder, std::to_string(pid));
  ReplaceAll(text, kVpnNamePlaceholder, WithoutExe(image_name));
  return text;
}

std::string WindowsCleanNrptScript() {
  std::string text = "@echo off\n";
  text += kRemoveRulesLine;
  text += '\n';
  return text;
}

std::string PosixDaemonScript(int pid, std::string_view image_name, const std::string& host_root) {
  std::string text =
      "#!/bin/sh\n"
      "# Waits for the core service to end, then removes its name-resolution rules, ends the\n"
      "# tunnel executable and deletes the tunnel's device.\n"
      "pid=" +
      std::to_string(pid) +
      "\n"
      "# The host's Wait-Process counts a zombie as ended (it still answers kill -0 while a\n"
      "# parent that does not reap it lives); without that tool only a process gone ends the "
      "wait.\n"
      "waitprocess -Id \"$pid\" 2>/dev/null ||\n"
      "  while kill -0 \"$pid\" 2>/dev/null; do sleep 0.2; done\n";
  text += PosixRuleRemoval(host_root);
  text += "taskkill /f /im " + ShellQuote(image_name) + " >/dev/null 2>&1\n";
  text +=
      "for map in \"$root\"/adapters/*; do\n"
      "  [ -f \"$map\" ] && [ ! -L \"$map\" ] || continue\n"
      "  [ \"$(cat \"$map\")\" = " +
      ShellQuote(wintun::kAdapterName) +
      " ] || continue\n"
      "  device=${map##*/}\n"
      "  case $device in ''|-*|*[!a-z0-9_-]*) continue ;; esac\n"
      "  ip link delete dev \"$device\" >/dev/null 2>&1 ||\n"
      "    ip tuntap del dev \"$device\" mode tun >/dev/null 2>&1\n"
      "  rm -f -- \"$map\"\n"
      "done\n";
  return text;
}

std::string PosixCleanNrptScript(const std::string& host_root) {
  return "#!/bin/sh\n" + PosixRuleRemoval(host_root);
}

std::string ExecuteScript(const std::string& command_line) {
  auto* runner = platform::Current().process;
  // With no process runner nothing was tried, so there is no system error to report and the number
  // is 0.
  if (runner == nullptr) return "CreateProcess failed with error:0";
  platform::Command command;
  command.program = command_line;
  auto pid = runner->StartDetached(command);
  if (pid) return "CreateProcess success";
  return "CreateProcess failed with error:" + std::to_string(pid.error().code);
}

void PlatformInit() {
  // StartDaemonProcess catches standard exceptions itself, so the clean-up script is still written
  // when starting the watchdog throws one.
  StartDaemonProcess();
  WriteCleanNrptBat();
}

void StartDaemonProcess() {
  try {
    auto* system = platform::Current().system;
    const int pid = system != nullptr ? system->ProcessId() : 0;
    logger::Info("platform_windows:StartDaemonProcess() >> run StartDaemonProcess coreservicePid:",
                 pid);
    const ScriptForm form = CurrentScriptForm();
    const std::string image(tunnel::kTunnelImage);
    const std::string text = form == ScriptForm::kWindowsBatch
                                 ? WindowsDaemonScript(pid, image)
                                 : PosixDaemonScript(pid, image, HostRoot());
    logger::Info(
        "platform_windows:StartDaemonProcess() >> StartDaemonProcess daemonProcessScript content:",
        text);
    // The .bat name is used for both forms; on POSIX the "#!/bin/sh" first line decides how the
    // file runs.
    const std::string path = JoinTemp(kDaemonScriptName);
    logger::Info("platform_windows:StartDaemonProcess() >> StartDaemonProcess path:", path);
    // A script that could not be written whole is not run.
    if (!WriteScript(path, text, form)) {
      logger::Error("platform_windows:StartDaemonProcess() >> ExecuteScript not run: ", path,
                    " was not written");
      return;
    }
    logger::Info("platform_windows:StartDaemonProcess() >> native ExecuteScript result:",
                 ExecuteScript(path));
  } catch (const std::exception& e) {
    logger::Error("StartDaemonProcess recover:", e.what());
  }
}

void WriteCleanNrptBat() {
  const ScriptForm form = CurrentScriptForm();
  const std::string path = JoinTemp(kCleanNrptBatName);
  logger::Info("platform_windows:WriteCleanNrptBat() >> BrimCleanNRPT path:", path);
  (void)WriteScript(path,
                    form == ScriptForm::kWindowsBatch ? WindowsCleanNrptScript()
                                                      : PosixCleanNrptScript(HostRoot()),
                    form);
}

}  // namespace brim::client
