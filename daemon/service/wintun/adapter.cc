#include "daemon/service/wintun/adapter.h"

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "daemon/logger/logger.h"
#include "daemon/service/common/utils/identity.h"
#include "daemon/service/common/utils/utils.h"
#include "daemon/service/state/state.h"
#include "platform/files.h"
#include "platform/host.h"

namespace brim::wintun {

namespace {

std::string Separator(const platform::Host& host) {
  auto* system = host.system;
  return system != nullptr ? system->PathSeparator() : std::string("/");
}

// "<resource dir>\<folder>\<name>"; relative to the working directory while no resource
// directory is set.
std::string ResourceFile(std::string_view folder, std::string_view name) {
  return utils::JoinPath(utils::JoinPath(state::ResourceDir.Get(), folder), name);
}

std::string WintunDllTarget(const platform::Host& host) {
  std::string dir;
  if (auto* system = host.system) {
    auto working = system->WorkingDir();
    if (working.ok()) dir = working.value();
  }
  return utils::JoinPath(dir, "wintun.dll");
}

// The flush makes the line appear at once even when standard output is a pipe or file and
// therefore fully buffered.
void Print(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

Result<std::string> ReadWhole(const std::string& path) {
  auto file = platform::OpenFile(path, "rb");
  if (!file.ok()) return file.error();
  std::string data;
  char chunk[8192];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.value())) > 0) data.append(chunk, got);
  // fread gives 0 both at the end of the file and on an error, so the stream's error flag decides
  // which it was. It has to be read before fclose, which ends the stream.
  const bool failed = std::ferror(file.value()) != 0;
  std::fclose(file.value());
  if (failed) return MakeError("read " + path + ": read error");
  return data;
}

Status WriteWhole(const std::string& path, const std::string& data) {
  auto file = platform::OpenFile(path, "wb");
  if (!file.ok()) return file.error();
  const bool written = std::fwrite(data.data(), 1, data.size(), file.value()) == data.size();
  // Buffered bytes may reach the disk only in fclose, so a full disk can show up here first. The
  // close has its own statement so that it also runs after a short write.
  const bool closed = std::fclose(file.value()) == 0;
  if (!written || !closed) return MakeError("write " + path + ": write error");
  return Ok();
}

// Reads `source` whole and writes it to `target`; failures go to standard output only.
void CopyWhole(const std::string& source, const std::string& target) {
  // The source is read completely before the target is opened, since opening with "wb" empties it.
  // An unreadable source therefore leaves the target's content untouched.
  auto data = ReadWhole(source);
  if (!data.ok()) {
    Print(data.message());
    return;
  }
  if (auto written = WriteWhole(target, data.value()); !written.ok()) {
    Print("Error creating " + target);
    Print(written.message());
  }
}

// A failed look-up counts as no adapter: tapctl is run and says what is wrong.
bool AdapterExists(const platform::Host& host) {
  auto* network = host.network;
  if (network == nullptr) return false;
  auto exists = network->AdapterExists(std::string(kAdapterName));
  return exists.ok() && exists.value();
}

// Runs "tapctl.exe" from the resource folder "driver" and logs a failure with its output.
void RunTapctl(const platform::Host& host, std::string_view prefix,
               std::initializer_list<std::string_view> args) {
  platform::Command command;
  command.program = ResourceFile("driver", "tapctl.exe");
  for (std::string_view arg : args) command.args.emplace_back(arg);
  std::string error;
  std::string output;
  auto* runner = host.process;
  if (runner == nullptr) {
    error = "no process runner";
  } else if (auto result = runner->Run(command); !result.ok()) {
    error = result.message();
  } else {
    output = result->out;
    if (result->timed_out) {
      error = "timed out";
    } else if (result->exit_code != 0) {
      error = "exit status " + std::to_string(result->exit_code);
    }
  }
  if (error.empty()) return;
  logger::ErrorIn(logger::Subsystem::kAdapter, prefix,
                  "error occur when executing command: ", error);
  if (!output.empty()) {
    logger::ErrorIn(logger::Subsystem::kAdapter, prefix, "Tun adapter creating output: ", output);
  } else {
    logger::Error(prefix, "Tun adapter creating output is empty");
  }
}

}  // namespace

Adapter::Adapter(const platform::Host& host) : host_(host) {}

void Adapter::InstallWinTunDriver() {
  std::lock_guard lock(install_mutex_);
  if (installed_) return;
  copyVCRuntime();
  copyWintunDll();
  logger::Info("[wintun driver install] Process driver install ~");
  auto* library = host_.wintun;
  const Status status = library != nullptr ? library->InstallDriver(WintunDllTarget(host_),
                                                                    std::string(kDriverAdapterName))
                                           : Status(MakeError("no Wintun library on this system"));
  if (!status.ok()) {
    installed_ = false;
    logger::Info("[wintun driver install] Error occur where install driver: ", status.message());
    return;
  }
  installed_ = true;
  logger::Info("[wintun driver install] Wintun driver install process complete");
}

bool Adapter::DriverInstalled() const {
  std::lock_guard lock(install_mutex_);
  return installed_;
}

void Adapter::InitWindowsNetAdapter() { InstallWinTunDriver(); }

void Adapter::copyVCRuntime() const {
  auto drive = utils::KeptSystemDrive();
  const std::string sep = Separator(host_);
  const std::string target = (drive.ok() ? drive.value() : std::string()) + sep + "windows" + sep +
                             "system32" + sep + "vcruntime140.dll";
  // One already there (the system's own, or an earlier copy) is kept.
  if (auto exists = platform::PathExists(target); exists.ok() && exists.value()) return;
  CopyWhole(ResourceFile("cli", "vcruntime140.dll"), target);
}

void Adapter::copyWintunDll() const {
  const std::string target = WintunDllTarget(host_);
  (void)platform::RemoveFile(target);
  CopyWhole(ResourceFile("driver", "wintun.dll"), target);
}

void Adapter::CreateBrimTun() {
  std::lock_guard lock(adapter_lock_);
  logger::Info("[create wintun]: Creating tun device ~");
  if (AdapterExists(host_)) {
    logger::Info("[create wintun]: Tarnwick Wintun adapter is already exist, return");
    return;
  }
  RunTapctl(host_, "[create wintun]: ", {"create", "--name", kAdapterName, "--hwid", "wintun"});
}

void Adapter::DeleteBrimTun() {
  std::lock_guard lock(adapter_lock_);
  logger::Info("[delete wintun]: Delete tun device ~");
  RunTapctl(host_, "[delete wintun]: ", {"delete", kAdapterName});
}

}  // namespace brim::wintun
