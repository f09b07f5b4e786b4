// brimsetup: decodes its one argument and creates, reconfigures, starts or stops the core
// service, copies the VPN executable and installs the clean-up task, logging every step.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/params.h"
#include "installer/println.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace brim::installer {

inline constexpr std::string_view kScPath = "C:\\Windows\\System32\\sc.exe";
inline constexpr std::string_view kUsage = "Usage: program <base64_encoded_json>";
inline constexpr std::string_view kProductKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Service-control commands, rendered as program and argument vector.
platform::Command ScStopCommand(const ServiceParams& params);
platform::Command ScStartCommand(const ServiceParams& params);
platform::Command ScConfigCommand(const ServiceParams& params);
platform::Command ScCreateCommand(const ServiceParams& params);
platform::Command ScQueryCommand(const std::string& service_name);
// Windows 7's creation through PowerShell: name and path as PowerShell literals in one
// "-Command" text.
platform::Command NewServiceCommand(const ServiceParams& params);
platform::Command SchtasksDeleteCommand();
platform::Command SchtasksCreateCommand(const std::string& xml_path);

// `text` as a single-quoted PowerShell literal: nothing in it is expanded or ends the string.
// Every quote character PowerShell takes for a single quote (' and U+2018 to U+201B) is doubled.
std::string PowerShellLiteral(std::string_view text);

// "7", "8", "10", "11" or "12": the first of these found in the product name; empty if none.
std::string MatchOSVersion(std::string_view product_name);

// `folder`, then `separator`, then `name`; a folder that already ends in "\\" or "/" gets no
// second separator.
std::string JoinPath(std::string_view folder, std::string_view name, std::string_view separator);

// Whether "start" reconfigures the service, from the output of its configuration query.
bool ShouldReconfigure(std::string_view query_output, const std::function<bool()>& is_windows7);

struct Environment {
  platform::ProcessRunner* process = nullptr;
  platform::Registry* registry = nullptr;
  std::string separator = "\\";  // after the product folder and "logs" in every path made here
};

class Installer {
 public:
  Installer(Environment env, Printer& out);

  // Arguments after the program name. Always 0: the outcome is only in the log.
  int Run(const std::vector<std::string>& args);

  std::string GetOSVersion();
  Result<std::string> getServiceInfo(const std::string& service_name);
  void installSchtasks();
  void writeCleanNRPTBat();
  void writeSchtaskXML();

  const ServiceParams& params() const { return params_; }
  std::string LogPath() const;

 private:
  // Runs to the end; a command that cannot start or exits non-zero fails. Output on success.
  Result<std::string> RunCommand(const platform::Command& command, bool join_error = false);
  std::string ScriptFile(std::string_view name) const;
  void CopyVpnExecutable(bool always);
  void Operate();
  void Stop();
  void Start();
  void Config();
  void Create();

  Environment env_;
  Printer& out_;
  ServiceParams params_;
  std::string scriptPath_;
};

}  // namespace brim::installer
