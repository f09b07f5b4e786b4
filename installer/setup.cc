#include "installer/setup.h"

#include <array>
#include <memory>

#include "installer/files.h"
#include "installer/templates.h"
#include "platform/files.h"

namespace brim::installer {

namespace {

platform::Command Sc(std::vector<std::string> args) {
  platform::Command command;
  command.program = std::string(kScPath);
  command.args = std::move(args);
  return command;
}

platform::Command Schtasks(std::vector<std::string> args) {
  platform::Command command;
  command.program = std::string(kSchtasksPath);
  command.args = std::move(args);
  return command;
}

}  // namespace

platform::Command ScStopCommand(const ServiceParams& params) {
  return Sc({"stop", params.ServiceName});
}

platform::Command ScStartCommand(const ServiceParams& params) {
  return Sc({"start", params.ServiceName});
}

platform::Command ScConfigCommand(const ServiceParams& params) {
  return Sc({"config", params.ServiceName, "binpath=" + params.BinPath, "start=auto"});
}

platform::Command ScCreateCommand(const ServiceParams& params) {
  return Sc({"create", params.ServiceName, "binpath=" + params.BinPath, "start=auto"});
}

platform::Command ScQueryCommand(const std::string& service_name) {
  return Sc({"qc", service_name});
}

std::string PowerShellLiteral(std::string_view text) {
  // ', then U+2018 to U+201B in UTF-8.
  static constexpr std::array<std::string_view, 5> kQuotes = {"'", "\xE2\x80\x98", "\xE2\x80\x99",
                                                              "\xE2\x80\x9A", "\xE2\x80\x9B"};
  std::string out = "'";
  while (!text.empty()) {
    std::string_view piece = text.substr(0, 1);
    for (const std::string_view quote : kQuotes) {
      if (text.starts_with(quote)) {
        piece = quote;
        out.append(quote);  // a doubled quote stands for itself
        break;
      }
    }
    out.append(piece);
    text.remove_prefix(piece.size());
  }
  out.push_back('\'');
  return out;
}

platform::Command NewServiceCommand(const ServiceParams& params) {
  platform::Command command;
  command.program = "powershell";
  command.args = {"-Command", "New-Service -Name " + PowerShellLiteral(params.ServiceName) +
                                  " -Binary " + PowerShellLiteral(params.BinPath)};
  return command;
}

platform::Command SchtasksDeleteCommand() {
  return Schtasks({"/DELETE", "/TN", std::string(kTaskName), "/F"});
}

platform::Command SchtasksCreateCommand(const std::string& xml_path) {
  return Schtasks({"/CREATE", "/XML", xml_path, "/TN", std::string(kTaskName)});
}

// A plain substring search in list order, not by position in the name: "Windows 8.1 Pro" gives "8"
// and "Windows 10 Pro" gives "10".
std::string MatchOSVersion(std::string_view product_name) {
  static constexpr std::array<std::string_view, 5> kVersions = {"7", "8", "10", "11", "12"};
  for (const std::string_view version : kVersions) {
    if (product_name.find(version) != std::string_view::npos) return std::string(version);
  }
  return {};
}

std::string JoinPath(std::string_view folder, std::string_view name, std::string_view separator) {
  std::string path(folder);
  // An empty folder still gets the separator, so "" and "logs" joined with "\" give "\logs".
  if (path.empty() || (path.back() != '\\' && path.back() != '/')) path += separator;
  return path.append(name);
}

// Output without "--logPath" means the stored command line lacks that option, so it is rewritten
// whatever the start type or system. With the option present, AUTO_START settles the matter, and
// only otherwise is is_windows7 called, which spares a registry read and a possible log line.
bool ShouldReconfigure(std::string_view query_output, const std::function<bool()>& is_windows7) {
  if (query_output.find("--logPath") == std::string_view::npos) return true;
  if (query_output.find("AUTO_START") != std::string_view::npos) return false;
  return !is_windows7();
}

Installer::Installer(Environment env, Printer& out) : env_(std::move(env)), out_(out) {}

std::string Installer::LogPath() const {
  return JoinPath(JoinPath(params_.BrimFilePath, "logs", env_.separator), "QorPylonVPN.log",
                  env_.separator);
}

std::string Installer::ScriptFile(std::string_view name) const {
  return JoinPath(scriptPath_, name, env_.separator);
}

// Folds two kinds of failure into one: a command that could not run keeps its own error, while a
// non-zero exit becomes an error whose code is that exit status. Captured output is dropped on a
// non-zero exit, and stderr reaches the caller only with join_error.
Result<std::string> Installer::RunCommand(const platform::Command& command, bool join_error) {
  auto result = env_.process->Run(command);
  if (!result) return result.error();
  if (result->exit_code != 0) {
    return MakeError("exit status " + std::to_string(result->exit_code), result->exit_code);
  }
  return join_error ? result->out + result->err : result->out;
}

std::string Installer::GetOSVersion() {
  std::string product;
  if (env_.registry != nullptr) {
    // A missing registry or an unreadable value leaves the name empty, which matches nothing and
    // ends as "unknown". Callers compare with "7" only, so an unknown system is handled like a
    // newer one.
    product = env_.registry->GetString(std::string(kProductKey), "ProductName").value_or("");
  }
  std::string version = MatchOSVersion(product);
  if (version.empty()) {
    out_.Println("没有匹配到预期的系统版本：" + product + "\n");
    return "unknown";
  }
  return version;
}

Result<std::string> Installer::getServiceInfo(const std::string& service_name) {
  auto output = RunCommand(ScQueryCommand(service_name));
  if (!output)
    return MakeError("error executing command: " + output.message(), output.error().code);
  return output;
}

// The files form a chain: the VBScript holds the path of the batch file, and the task definition
// later holds the path of the VBScript. Changing a file name constant therefore has to reach all
// the writers.
void Installer::writeCleanNRPTBat() {
  const std::string bat_path = ScriptFile(kBatFileName);
  const std::string vbs_path = ScriptFile(kVbsFileName);
  out_.Println("start run writeCleanNRPTBat, write " + bat_path + " file");
  NewFileWithContent(out_, RenderCleanBat(params_.ServiceName), bat_path);
  out_.Println("write " + bat_path + " file end. start write " + vbs_path + " file.");
  NewFileWithContent(out_, RenderCleanVbs(bat_path), vbs_path);
  out_.Println("write " + vbs_path + " file end, exit writeCleanNRPTBat func.");
}

void Installer::writeSchtaskXML() {
  const std::string xml_path = ScriptFile(kXmlFileName);
  const std::string vbs_path = ScriptFile(kVbsFileName);
  out_.Println("start run writeSchtaskXML, write " + xml_path + " file");
  // Task Scheduler reads a file declaring UTF-16 only when it is UTF-16 (LE, with BOM).
  NewFileWithContent(out_, RenderTaskXml(vbs_path), xml_path, FileEncoding::kUtf16LeBom);
  out_.Println("write " + xml_path + " file end, exit writeSchtaskXML func.");
}

void Installer::installSchtasks() {
  out_.Println("start run installSchtasks");
  writeCleanNRPTBat();
  writeSchtaskXML();
  // An existing task is removed first because schtasks asks before overwriting when /CREATE has no
  // /F. Failure is only logged, as on a first installation there is no task to delete.
  if (auto deleted = RunCommand(SchtasksDeleteCommand()); !deleted) {
    out_.Println("delete schtasks failed:", deleted.error());
  } else {
    out_.Println("delete schtasks success:", *deleted);
  }
  const std::string xml_path = ScriptFile(kXmlFileName);
  if (auto created = RunCommand(SchtasksCreateCommand(xml_path)); !created) {
    out_.Println("create schtasks failed:", created.error());
  } else {
    out_.Println("create schtasks success:", *created);
  }
}

void Installer::CopyVpnExecutable(bool always) {
  if (!always) {
    auto exists = platform::PathExists(params_.TargetPath);
    // Without `always`, the copy happens only when the check positively reports the target
    // missing; a failed check skips it too.
    if (!exists || *exists) {
      out_.Println("VPN.exe Destination file already exists, no need to copy.");
      return;
    }
  }
  auto copied = copyFile(params_.SourcePath, params_.TargetPath);
  if (!copied) {
    out_.Println("Copy file error:", copied.error());
  } else {
    out_.Println("Copy Successful", *copied, "bytes");
  }
}

int Installer::Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    out_.Println(kUsage);
    return 0;
  }
  out_.Println(args[0]);
  auto decoded = DecodeBase64(args[0]);
  if (!decoded) {
    out_.Println("Error decoding base64 data:", decoded.error());
    return 0;
  }
  auto parsed = ParseServiceParams(*decoded);
  if (!parsed) {
    out_.Println("Error decoding JSON data:", parsed.error());
    return 0;
  }
  params_ = std::move(parsed).value();

  // Mode "w+b" empties an existing file, so the log holds the latest run only. Errors up to this
  // point go to the printer's previous output.
  auto log = platform::OpenFile(LogPath(), "w+b");
  if (!log) {
    out_.Println("Error opening log file:", log.error());
    return 0;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> log_file(*log, &std::fclose);
  std::FILE* console = out_.Output();
  out_.SetOutput(log_file.get());

  out_.Println("VPN Service starting...");
  CopyVpnExecutable(false);
  if (GetOSVersion() != "7") {
    scriptPath_ = params_.BrimFilePath;
    installSchtasks();
  } else {
    out_.Println(
        "The win7 system does not have nrpt rules and does not run installSchtasks script.");
  }
  Operate();

  // The printer holds a bare pointer, so it must get its old stream back before log_file closes
  // the file on return.
  out_.SetOutput(console);
  return 0;
}

// The comparison is exact and case-sensitive. An unknown type is noticed only here, after the copy
// and the task installation have been attempted.
void Installer::Operate() {
  if (params_.Type == "stop") {
    Stop();
  } else if (params_.Type == "start") {
    Start();
  } else if (params_.Type == "config") {
    Config();
  } else if (params_.Type == "create") {
    Create();
  } else {
    out_.Println("Unknown operation type:", params_.Type);
  }
}

void Installer::Stop() {
  if (auto stopped = RunCommand(ScStopCommand(params_)); !stopped) {
    out_.Println("Error stopping service:", stopped.error());
  } else {
    out_.Println("Service stopped successfully.");
  }
}

void Installer::Start() {
  auto info = getServiceInfo(params_.ServiceName);
  // A failed query skips the reconfiguration but still tries to start the service, whereas a
  // failed reconfiguration returns without starting it.
  if (!info) {
    out_.Println("StartupType Error:", info.error());
  } else {
    out_.Println("Service '" + params_.ServiceName + "' startup type: " + *info + "\n");
    if (ShouldReconfigure(*info, [this] { return GetOSVersion() == "7"; })) {
      if (auto configured = RunCommand(ScConfigCommand(params_)); !configured) {
        out_.Println("Error updating service configuration:", configured.error());
        return;
      }
    } else {
      out_.Println("Service is automatic startup.");
    }
  }
  if (auto started = RunCommand(ScStartCommand(params_)); !started) {
    out_.Println("Error starting service:Sprintf", started.error());
  } else {
    out_.Println("Service started successfully.");
  }
}

void Installer::Config() {
  // Copies without looking for an existing target; a copy error is logged and the configuration
  // still goes ahead.
  CopyVpnExecutable(true);
  if (auto configured = RunCommand(ScConfigCommand(params_)); !configured) {
    out_.Println("Error updating service configuration:", configured.error());
    return;
  }
  out_.Println("Service configuration updated successfully.");
  if (auto started = RunCommand(ScStartCommand(params_)); !started) {
    out_.Println("Error starting service:", started.error());
  } else {
    out_.Println("Service started successfully.");
  }
}

void Installer::Create() {
  if (GetOSVersion() == "7") {
    // Stderr is joined here so that anything PowerShell prints there on success also reaches the
    // log.
    if (auto created = RunCommand(NewServiceCommand(params_), true); !created) {
      out_.Println("Error creating service:", created.error());
    } else {
      out_.Println("Service created successfully(New-Service).", *created);
    }
  } else if (auto created = RunCommand(ScCreateCommand(params_)); !created) {
    out_.Println("Error creating service:", created.error());
  } else {
    out_.Println("Service created successfully(sc create).");
  }
  // Runs even when creation failed, which lets a service that already exists be started.
  if (auto started = RunCommand(ScStartCommand(params_)); !started) {
    out_.Println("Error starting service:", started.error());
  } else {
    out_.Println("Service started successfully.");
  }
}

}  // namespace brim::installer
