// Routing table and adapter byte counters, read from the system's tools and counters.
#include "daemon/lib/machineid/machineid.h"
#include "daemon/service/common/utils/encoding.h"
#include "daemon/service/system/system.h"
#include "platform/host.h"

namespace brim::system {

namespace {

// No tool of these gets to block its caller for ever.
constexpr std::chrono::seconds kToolTimeout{60};

// "cmd.exe /c <tail>" with the tail as it stands (cmd.exe does not undo argument quoting).
platform::Command CmdCommand(std::string_view tail) {
  // The argument list holds "/c" alone; the tail travels in raw_tail, so pipes and quotes in it
  // reach cmd.exe unchanged.
  platform::Command command{"cmd.exe", {"/c"}, kToolTimeout, "", true};
  command.raw_tail = std::string(tail);
  return command;
}

// Turns a run into its output text or a single error. The time limit is tested before the exit
// status, so a tool that was cut off is reported as such, and no caller parses output from a run
// that failed.
Result<std::string> RunForOutput(const platform::Command& command) {
  auto* runner = platform::Current().process;
  if (runner == nullptr) return MakeError("no process runner on this platform");
  auto run = runner->Run(command);
  if (!run) return run.error();
  if (run->timed_out) return MakeError("time limit exceeded: " + command.program);
  if (run->exit_code != 0) return MakeError("exit status " + std::to_string(run->exit_code));
  return std::move(run->out);
}

// Converts only when the runner reports GB18030. Text that does not convert is passed on as raw
// bytes, so the parser still gets its input.
std::string DecodeToolText(std::string bytes) {
  auto* runner = platform::Current().process;
  if (runner == nullptr || runner->OutputEncoding() != platform::TextEncoding::kGb18030) {
    return bytes;
  }
  auto text = utils::Gb18030ToUtf8(bytes);
  return text ? std::move(*text) : std::move(bytes);
}

Error AdapterNotFound(const std::string& name) {
  return MakeError("get adapter io failed: cannot find the adapter by given name " + name);
}

}  // namespace

// A missing runner and a failed run both give an empty vector, which a caller cannot tell from a
// table without routes.
std::vector<Route> GetRouteTables() {
  auto* runner = platform::Current().process;
  if (runner == nullptr) return {};
  auto run = runner->Run(platform::Command{"route", {"print"}, kToolTimeout, "", true});
  if (!run) return {};
  return ParseRoutePrint(run->out);
}

Result<AdapterIOCounter> GetNetAdapterIO(const std::string& name) {
  return GetNetAdapterIO(ChooseOctetsReader(machineid::GetOSVersion(), machineid::GetArch()), name);
}

Result<AdapterIOCounter> GetNetAdapterIO(OctetsReader reader, const std::string& name,
                                         OctetsRuns* runs) {
  switch (reader) {
    case OctetsReader::kWindows7_32:
      return GetWindows7_32NetAdapterOctets(name, runs);
    case OctetsReader::kWindows32:
      return GetWindows_32NetAdapterOctets(name, runs);
    case OctetsReader::kWindows64:
      break;
  }
  return GetWindows_64NetAdapterOctets(name);
}

Result<AdapterIOCounter> GetWindows_64NetAdapterOctets(const std::string& name) {
  auto* network = platform::Current().network;
  if (network == nullptr) return AdapterNotFound(name);
  auto counter = network->CountersOf(name);
  if (!counter) return counter.error();
  if (!*counter) return AdapterNotFound(name);
  return AdapterIOCounter{name, (*counter)->bytes_received, (*counter)->bytes_sent};
}

Result<AdapterIOCounter> GetWindows_32NetAdapterOctets(const std::string& name, OctetsRuns* runs) {
  const std::function<Result<std::vector<nicStats>>()> read = [] {
    auto output = RunForOutput(CmdCommand(kNicStatsCommand));
    if (!output) return Result<std::vector<nicStats>>(output.error());
    return ParseNicStats(DecodeToolText(std::move(*output)));
  };
  auto stats = runs != nullptr ? runs->nic_stats.Get(read) : read();
  if (!stats) return stats.error();
  for (const auto& stat : *stats) {
    if (stat.Name == name) return AdapterIOCounter{name, stat.Received, stat.Sent};
  }
  return AdapterNotFound(name);
}

Result<AdapterIOCounter> GetWindows7_32NetAdapterOctets(const std::string& name, OctetsRuns* runs) {
  const std::function<std::pair<uint64_t, uint64_t>()> read = [] {
    return std::pair(_wmic_perfdata_tcpip("BytesReceivedPersec"),
                     _wmic_perfdata_tcpip("BytesSentPersec"));
  };
  const auto [received, sent] = runs != nullptr ? runs->wmic_sums.Get(read) : read();
  return AdapterIOCounter{name, received, sent};
}

// Returns 0 for a missing runner or a failed run as well as for a true sum of zero. The property
// is appended directly to the command prefix.
uint64_t _wmic_perfdata_tcpip(
    const std::string& property) {  // NOLINT(bugprone-reserved-identifier)
  auto* runner = platform::Current().process;
  if (runner == nullptr) return 0;
  auto run = runner->Run(CmdCommand(std::string(kWmicPerfCommand) + property));
  if (!run) return 0;
  return SumWmicCounters(run->out);
}

}  // namespace brim::system
