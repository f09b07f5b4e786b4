// brimctl's subcommands: each source file registers its own with BRIMCTL_SUBCOMMAND, so new
// services add their commands in files of their own.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/protocol/client/client.pb.h"
#include "tools/brimctl/completion.h"
#include "tools/brimctl/errors.h"
#include "tools/brimctl/json_out.h"

namespace brim::ctl {

struct Context {
  std::string address;
  std::string diag_address;  // the service's diagnostics listener (HOST:PORT)
  Credentials files;
  std::shared_ptr<grpc::Channel> channel;
  bool json = false;
  bool verbose = false;   // also say in English what a successful reply's text means
  bool terminal = false;  // standard error is a terminal: progress may be redrawn in place
  bool stdout_terminal = false;
  bool color = false;  // standard output is a terminal and colours are not turned off
  int timeout_seconds = 10;
  // Set once a JSON object that says the command failed went out.
  mutable bool failure_shown = false;

  // Under --json: one value as one line on standard output, flushed (streams are read as they
  // come).
  void Emit(const Json& value) const;

  // Under --json: the error object (with `extra`'s members after its own); without it nothing.
  // What a person reads on standard error is the caller's. Returns `exit_code`.
  int Fail(int exit_code, const std::string& error, const std::string& hint,
           const Json& extra = Json::object()) const;

  // brimctl's commands and options as the parser holds them, for `completion`.
  CompletionTable commands;

  // A client context with the deadline set.
  std::unique_ptr<grpc::ClientContext> Call() const;

  // Prints the reply (readable or JSON) and returns the exit status for it; a BasicResponse
  // whose code is not 200 yields kExitFailedCode.
  int Reply(const grpc::Status& status, const google::protobuf::Message& reply) const;

  // Explains a failed call on standard error (and as the error object) and returns the matching
  // exit status.
  int Failure(const grpc::Status& status) const;

  // What a failed call means and its exit status, without saying it anywhere.
  Advice Diagnose(const grpc::Status& status) const;

  // The English hint for a reply other than 200 on standard error (see ReplyHint).
  void Explain(int code, const std::string& message) const;

  // The English line for a reply: what to do for one other than 200, what it means for 200.
  std::string Hint(int code, const std::string& message) const;
};

// An option of one subcommand. Given ones are handed to `run` after the positional arguments,
// as "--name" (and its value), so each command reads them where it reads its arguments.
struct CommandOption {
  CommandOption(std::string name, std::string help, bool takes_value = false,
                std::string short_name = {})
      : name(std::move(name)),
        help(std::move(help)),
        takes_value(takes_value),
        short_name(std::move(short_name)) {}

  std::string name;  // without the dashes
  std::string help;  // "file: ..." or "dir: ...": the value names a file or a folder
  bool takes_value = false;
  std::string short_name;  // one letter, without the dash; empty: none
};

struct Subcommand {
  using Run = std::function<int(Context&, const std::vector<std::string>&)>;
  // Checks the arguments before any connection; says what is wrong on standard error.
  using Check = std::function<bool(const std::vector<std::string>&)>;

  Subcommand(std::string name, std::string args, std::string summary, size_t min_args,
             size_t max_args, Run run, std::string group = {}, bool needs_channel = true,
             std::vector<CommandOption> options = {}, Check check = {})
      : name(std::move(name)),
        args(std::move(args)),
        summary(std::move(summary)),
        min_args(min_args),
        max_args(max_args),
        run(std::move(run)),
        group(std::move(group)),
        needs_channel(needs_channel),
        options(std::move(options)),
        check(std::move(check)) {}

  std::string name;
  std::string args;  // e.g. "<server> <port>"
  std::string summary;
  size_t min_args = 0;
  size_t max_args = 0;
  Run run;
  std::string group;          // "ui": listed under `brimctl ui`; the old name still works
  bool needs_channel = true;  // false: runs without the control API (and its certificates)
  std::vector<CommandOption> options;
  Check check;
};

std::map<std::string, Subcommand>& Subcommands();

struct Registrar {
  explicit Registrar(Subcommand command);
};

// Readable form of a message: one "field: value" line per field, nested messages indented.
std::string Readable(const google::protobuf::Message& message, int indent = 0);

// "true"/"false"/"1"/"0"/"on"/"off"; false when not a boolean.
bool ParseBool(const std::string& text, bool& value);
bool ParseInt(const std::string& text, int& value);

// The login state's name ("Login", "LogingIn", ...).
std::string LoginStateName(::client::UserLoginState state);

// The tunnel state's name without the enumeration's prefix ("Connected").
std::string TunnelStateName(::client::ConnectionState state);

// Starts the tunnel and follows it (progress on standard error) until it is up or has failed;
// then prints its addresses, or under --json leaves them in `shown` for the caller's object.
// The exit status; a failure has said why (also as the error object).
int BringTunnelUp(Context& ctx, Json& shown);

// Whether `args` holds the flag; removes it.
bool TakeFlag(std::vector<std::string>& args, const std::string& flag);
// The value after `flag` in `args`; both removed. False when the flag is absent.
bool TakeValue(std::vector<std::string>& args, const std::string& flag, std::string& value);

// A channel to the control API with the context's certificates (checked first); false (and
// `error` says why) when they cannot serve.
bool OpenChannel(Context& ctx, std::string& error);

// A GET of `path` at the diagnostics listener; false (and `error` says why, with the first
// line of a refusal's body) unless status 200 and a body of at most kMaxDiagnosticsBody bytes.
inline constexpr size_t kMaxDiagnosticsBody = size_t{32} << 20;
inline constexpr size_t kMaxRefusalReason = 512;
bool DiagnosticsGet(const Context& ctx, const std::string& path, std::string& body,
                    std::string& error, int timeout_seconds = 0);

}  // namespace brim::ctl

#define BRIMCTL_CONCAT2(a, b) a##b
#define BRIMCTL_CONCAT(a, b) BRIMCTL_CONCAT2(a, b)
#define BRIMCTL_SUBCOMMAND(...) \
  static const ::brim::ctl::Registrar BRIMCTL_CONCAT(brimctl_registrar_, __LINE__)(__VA_ARGS__)
