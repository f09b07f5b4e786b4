// Entry of the core service: options, log, banner, then the service dispatcher.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/constant/constant.h"
#include "daemon/logger/logger.h"
#include "daemon/main/banner.h"
#include "daemon/main/flags.h"
#include "daemon/main/process_signals.h"
#include "daemon/main/stop_guard.h"
#include "daemon/service/client/core.h"
#include "daemon/service/client/grpc_server.h"
#include "daemon/service/common/utils/identity.h"
#include "daemon/service/common/utils/trust.h"
#include "daemon/service/common/utils/utils.h"
#include "daemon/service/service.h"
#include "daemon/service/state/state.h"
#include "platform/host.h"

namespace {

void parseCommandLineArgs(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "brimcore";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto outcome = brim::main::ParseCommandLine(args);
  switch (outcome.kind) {
    case brim::main::ParseOutcome::Kind::kOk:
      brim::state::Flags.Set(outcome.options);
      return;
    case brim::main::ParseOutcome::Kind::kHelp:
      std::fputs(brim::main::Usage(program).c_str(), stderr);
      std::exit(0);  // NOLINT(concurrency-mt-unsafe): no other thread yet
    case brim::main::ParseOutcome::Kind::kError:
      std::fputs((outcome.error + "\n").c_str(), stderr);
      std::fputs(brim::main::Usage(program).c_str(), stderr);
      std::exit(2);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  }
}

void initialise(int argc, char** argv) {
  parseCommandLineArgs(argc, argv);
  const auto options = brim::state::Flags.Get();
  brim::logger::Init(
      [] {
        // Determined once, here, and kept in the shared state for every later path (tunnel files).
        (void)brim::utils::KeptSystemDrive();
        return brim::utils::GetLogPath();
      },
      {options.logSize, options.logBackups, options.logAge}, brim::state::DebugMode.Value());
  // Identity is computed once the log exists, so its lines land in the file rather than on the
  // console of a bad command line.
  brim::utils::KeepIdentity();
  brim::logger::Info("\n", brim::main::kBanner);
  auto flags = brim::state::Flags.Get();
  brim::logger::Info("Line Args flag_grpc_port -> ", flags.grpcPort);
  brim::logger::Info("Line Args flag_client_process_name -> ", flags.clientProcessName);
  brim::logger::Info("Line Args Flag_Log_Path -> ", flags.logPath);
  brim::logger::Info("Line Args Flag_Log_Size -> ", flags.logSize);
  brim::logger::Info("Line Args Flag_Log_Backups -> ", flags.logBackups);
  brim::logger::Info("Line Args Flag_Log_Age -> ", flags.logAge);
}

// What is left of the stop's budget when the last resort fires: its log line, the flush, the
// exit.
constexpr std::chrono::milliseconds kGuardMargin{500};
// How long the last resort waits for a tunnel stop still running.
constexpr std::chrono::milliseconds kTunnelGrace{300};

void flushOutput() {
  brim::logger::Sync();
  std::fflush(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  brim::utils::InitTlsLibrary();
  brim::main::HoldStopSignals();
  initialise(argc, argv);

  brim::logger::Info("Version: ", brim::constant::kVersion);
  std::string dir;
  if (auto* system = brim::platform::Current().system) {
    auto wd = system->WorkingDir();
    if (wd.ok()) dir = wd.value();
  }
  brim::logger::Info("Current process running dir is: ", dir);
  brim::client::RouteGrpcLogToServiceLog();
  brim::client::ServiceCore core;
  // The process ends within the stop's budget whatever its peers do: when the orderly stop has
  // not ended it by then, this does, after the tunnel's stop and with the log flushed.
  brim::main::StopGuard guard({
      .fire_after = brim::client::kStopBudget - kGuardMargin,
      .tunnel_grace = kTunnelGrace,
      .clock = &brim::main::UnscaledClock(),
      .report_stopped =
          [] {
            if (auto* service = brim::platform::Current().service) service->ReportStopped();
          },
      .flush = flushOutput,
      .exit = [](int code) { std::_Exit(code); },
      .exit_code = 0,
  });
  const int code =
      brim::service::StartService(core, {.requested = [&guard] { guard.Arm(); },
                                         .tunnel_stopped = [&guard] { guard.TunnelStopped(); }});
  // The service's stop has stopped the core; in an interactive session (or when no dispatcher
  // ran) nothing has started and this returns at once.
  (void)core.Stop();

  flushOutput();
  std::_Exit(code);
}
