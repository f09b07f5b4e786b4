// brimctl's subcommands: each source file registers its own with BRIMCTL_SUBCOMMAND, so new
// services add their commands in files of their own.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brim::ctl {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailedCode = 1;  // the service answered with a code other than 200
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCannotConnect = 3;
inline constexpr int kExitHandshake = 4;
inline constexpr int kExitRpcError = 5;

struct Context {
  std::string address;
  std::string diag_address;  // the service's diagnostics listener (HOST:PORT)
  std::shared_ptr<grpc::Channel> channel;
  bool json = false;
  int timeout_seconds = 10;

  // A client context with the deadline set.
  std::unique_ptr<grpc::ClientContext> Call() const;

  // Prints the reply (readable or JSON) and returns the exit status for it; a BasicResponse
  // whose code is not 200 yields kExitFailedCode.
  int Reply(const grpc::Status& status, const google::protobuf::Message& reply) const;

  // Explains a failed call on standard error and returns the matching exit status.
  int Failure(const grpc::Status& status) const;
};

struct Subcommand {
  std::string name;
  std::string args;  // e.g. "<server> <port>"
  std::string summary;
  size_t min_args = 0;
  size_t max_args = 0;
  std::function<int(Context&, const std::vector<std::string>&)> run;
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

// A text as a quoted JSON string value.
std::string JsonText(const std::string& text);

}  // namespace brim::ctl

#define BRIMCTL_CONCAT2(a, b) a##b
#define BRIMCTL_CONCAT(a, b) BRIMCTL_CONCAT2(a, b)
#define BRIMCTL_SUBCOMMAND(...) \
  static const ::brim::ctl::Registrar BRIMCTL_CONCAT(brimctl_registrar_, __LINE__)(__VA_ARGS__)
