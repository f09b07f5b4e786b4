// Subcommands of client.ClientService and client.SecurityService.
#include <charconv>
#include <iostream>

#include "daemon/protocol/client/client.grpc.pb.h"
#include "tools/brimctl/args.h"
#include "tools/brimctl/command.h"
#include "tools/brimctl/health.h"

namespace brim::ctl {
namespace {

using google::protobuf::Empty;

// Needs ctx.channel to be set already. A stub is a light object over the shared channel, so each
// command makes its own and drops it after the call.
std::unique_ptr<::client::ClientService::Stub> ClientStub(const Context& ctx) {
  return ::client::ClientService::NewStub(ctx.channel);
}

// Null stands for whatever is not wholly a number: a value that is no string, an empty string, or
// text with something left over. "12.5" gives 12.5, while "12.5%" stops at the percent sign and
// gives null. from_chars ignores the locale, so the decimal point is always a dot.
Json Percent(const Json& text) {
  if (!text.is_string()) return nullptr;
  const std::string& value = text.get_ref<const std::string&>();
  double number = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return nullptr;
  return number;
}

// Parses only to find mistakes early and drops the result; the command parses the same arguments
// again when it runs.
bool CheckServer(const std::vector<std::string>& args) {
  HostPort server;
  std::string error;
  if (ParseServer(args, server, error)) return true;
  std::cerr << "brimctl set-server-address: " << error << "\n";
  return false;
}

// Reads args[0] without looking at the size, so the minimum of one argument must have been
// enforced before this is called.
bool CheckDebugMode(const std::vector<std::string>& args) {
  bool enable = false;
  if (ParseBool(args[0], enable)) return true;
  std::cerr << "brimctl set-debug-mode: give true or false, not \"" << args[0] << "\"\n";
  return false;
}

// The process id is optional, so its absence passes. 0 is accepted; "-5" parses as a number but is
// refused here. The command itself repeats only the parsing, so this is the one place that keeps
// negative ids out.
bool CheckClientOption(const std::vector<std::string>& args) {
  int pid = 0;
  if (args.size() < 2 || (ParseInt(args[1], pid) && pid >= 0)) return true;
  std::cerr << "brimctl set-client-option: PID must be a process id, not \"" << args[1] << "\"\n";
  return false;
}

// The words are matched exactly, case included. A new kind has to be added both here and in the
// command's own chain of comparisons.
bool CheckLogKind(const std::vector<std::string>& args) {
  if (args[0] == "violation" || args[0] == "access") return true;
  std::cerr << "brimctl report-log: the kind is violation or access, not \"" << args[0] << "\"\n";
  return false;
}

// The macro defines a static Registrar, so the command enters the table during static
// initialisation. The variable's name is built from the line number, so two registrations cannot
// share a line. Arguments go by position: to pass a check, the group, the channel flag and the
// options before it must be written out, even where they equal the defaults.
BRIMCTL_SUBCOMMAND(Subcommand{
    "set-client-option",
    "<resourceDir> [pid]",
    "hand over the resource directory (and the UI process id)",
    1,
    2,
    [](Context& ctx, const std::vector<std::string>& args) {
      // The service takes any folder; a wrong one only shows when a tunnel fails to start.
      // Said here, and the call is still made: the folder may be filled in later.
      if (const std::string warning = args[0].empty() ? "" : ResourceDirWarning(args[0]);
          !warning.empty()) {
        std::cerr << "brimctl: warning: " << warning << "\n";
      }
      ::client::ClientServiceOption request;
      // An empty folder is sent as it is, and without a warning.
      request.set_resourcedir(args[0]);
      // With one argument the request's pid is left unset.
      if (args.size() > 1) {
        int pid = 0;
        if (!ParseInt(args[1], pid)) return kExitUsage;
        request.set_pid(pid);
      }
      ::client::BasicResponse reply;
      // The deadline starts running here, so the context is made last, after the arguments are
      // parsed. It is kept in a variable because it must outlive the call.
      auto call = ctx.Call();
      // The RPC fills `reply` while the arguments are evaluated; Reply takes it by reference and
      // so reads the finished message. The temporary stub lives to the end of the statement, which
      // covers the blocking call.
      return ctx.Reply(ClientStub(ctx)->SetClientServiceOption(call.get(), request, &reply), reply);
    },
    "ui",
    true,
    {},
    CheckClientOption});

// One or two arguments are allowed because the address comes either as "host port" or as
// "host:port"; ParseServer brings both to the same HostPort.
BRIMCTL_SUBCOMMAND(Subcommand{
    "set-server-address",
    "<server> <port> | <server:port>",
    "set the gateway's address and port",
    1,
    2,
    [](Context& ctx, const std::vector<std::string>& args) {
      HostPort server;
      std::string error;
      // `error` is not printed here, since CheckServer reports the same fault when it checks the
      // arguments.
      if (!ParseServer(args, server, error)) return kExitUsage;
      ::client::ServerAddress request;
      request.set_server(server.host);
      request.set_port(server.port);
      ::client::BasicResponse reply;
      auto call = ctx.Call();
      return ctx.Reply(ClientStub(ctx)->SetServerAddress(call.get(), request, &reply), reply);
    },
    "",
    true,
    {},
    CheckServer});

// The reply is not a BasicResponse, so Reply prints its fields and returns kExitOk whenever the
// call itself succeeds.
BRIMCTL_SUBCOMMAND(Subcommand{
    "get-server-address", "", "show the gateway's address and port", 0, 0,
    [](Context& ctx, const std::vector<std::string>&) {
      ::client::ServerAddress reply;
      auto call = ctx.Call();
      return ctx.Reply(ClientStub(ctx)->GetServerAddress(call.get(), Empty(), &reply), reply);
    }});

BRIMCTL_SUBCOMMAND(Subcommand{
    "get-portal-address", "", "show the portal's address", 0, 0,
    [](Context& ctx, const std::vector<std::string>&) {
      ::client::PortalAddress reply;
      auto call = ctx.Call();
      return ctx.Reply(ClientStub(ctx)->GetPortalAddress(call.get(), Empty(), &reply), reply);
    }});

BRIMCTL_SUBCOMMAND(Subcommand{
    "set-debug-mode",
    "<true|false>",
    "switch the debug log level",
    1,
    1,
    [](Context& ctx, const std::vector<std::string>& args) {
      bool enable = false;
      // Repeats the test of CheckDebugMode, so that `enable` is never sent without having been
      // parsed.
      if (!ParseBool(args[0], enable)) return kExitUsage;
      ::client::DebugMode request;
      request.set_enable(enable);
      ::client::BasicResponse reply;
      auto call = ctx.Call();
      return ctx.Reply(ClientStub(ctx)->SetDebugMode(call.get(), request, &reply), reply);
    },
    "",
    true,
    {},
    CheckDebugMode});

BRIMCTL_SUBCOMMAND(Subcommand{"get-device-info", "", "show the device information", 0, 0,
                              [](Context& ctx, const std::vector<std::string>&) {
                                ::client::DeviceInfo reply;
                                auto call = ctx.Call();
                                const grpc::Status status =
                                    ClientStub(ctx)->GetDeviceInfo(call.get(), Empty(), &reply);
                                // A failed call and the readable form take the common path. Only a
                                // successful reply under --json is reshaped below.
                                if (!status.ok() || !ctx.json) return ctx.Reply(status, reply);
                                // The service sends the two percentages as text; JSON has numbers
                                // for them (null before the first measurement).
                                Json out = ToJson(reply);
                                // A percentage sent as "37.5" becomes the number 37.5 and an empty
                                // one becomes null. Both keys are therefore present in the output,
                                // as a number or null and never as text.
                                for (const char* key : {"cpuUsage", "memUsage"})
                                  out[key] = Percent(out[key]);
                                ctx.Emit(out);
                                return kExitOk;
                              }});

BRIMCTL_SUBCOMMAND(Subcommand{
    "get-browser-info", "", "show the browser-related information", 0, 0,
    [](Context& ctx, const std::vector<std::string>&) {
      ::client::BrowserRelatedInfo reply;
      auto call = ctx.Call();
      return ctx.Reply(ClientStub(ctx)->GetBrowserRelatedInfo(call.get(), Empty(), &reply), reply);
    }});

// The exit status speaks for the call alone: ClientLockResp is not a BasicResponse, so any answer
// ends in kExitOk and its content has to be read from the printed reply.
BRIMCTL_SUBCOMMAND(Subcommand{
    "require-lock", "", "take the single-instance lock", 0, 0,
    [](Context& ctx, const std::vector<std::string>&) {
      ::client::ClientLockResp reply;
      auto call = ctx.Call();
      return ctx.Reply(ClientStub(ctx)->RequireLock(call.get(), Empty(), &reply), reply);
    },
    "ui"});

// Exactly two arguments: a message with spaces has to be quoted in the shell to arrive as one.
BRIMCTL_SUBCOMMAND(Subcommand{
    "report-log",
    "<violation|access> <message>",
    "forward a browser log record",
    2,
    2,
    [](Context& ctx, const std::vector<std::string>& args) {
      ::client::LogMsg request;
      if (args[0] == "violation") {
        request.set_msgtype(::client::LogMsg::BROWSER_VIOLATION_LOG);
      } else if (args[0] == "access") {
        request.set_msgtype(::client::LogMsg::BROWSER_ACCESS_LOG);
      } else {
        // Keeps a record from going out with its type unset, should this run without CheckLogKind.
        return kExitUsage;
      }
      request.set_message(args[1]);
      ::client::BasicResponse reply;
      auto call = ctx.Call();
      return ctx.Reply(ClientStub(ctx)->ReportLogMsg(call.get(), request, &reply), reply);
    },
    "ui",
    true,
    {},
    CheckLogKind});

// The token belongs to SecurityService, so ClientStub does not fit; the second stub shares the
// same channel and certificates.
BRIMCTL_SUBCOMMAND(Subcommand{"get-security-token", "", "show the web token (browser build only)",
                              0, 0, [](Context& ctx, const std::vector<std::string>&) {
                                ::client::SecurityToken reply;
                                auto call = ctx.Call();
                                return ctx.Reply(
                                    ::client::SecurityService::NewStub(ctx.channel)
                                        ->GetSecurityToken(call.get(), Empty(), &reply),
                                    reply);
                              }});

}  // namespace
}  // namespace brim::ctl
