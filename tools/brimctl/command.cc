/*
 * Holds what the subcommands share: the table they register in, the channel and call contexts, the
 * printing of replies, the explanation of failures, and small argument parsers. A command makes
 * its context with Call, runs its RPC and hands status and reply to Reply, which prints and picks
 * the exit status. When the status is an error, Failure asks Diagnose, which may probe the address
 * over TCP, HTTP and TLS before it words the advice. JSON output goes through Emit, which does
 * nothing unless --json is on. OpenChannel has to succeed before any call is made.
 */
#include "tools/brimctl/command.h"

#include <httplib.h>
#include <asio.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iostream>
#include <sstream>

#include "daemon/protocol/client/client.grpc.pb.h"
#include "tools/brimctl/credentials.h"
#include "tools/brimctl/tls_probe.h"

// On Windows the socket headers bring windows.h, whose GetMessage macro would rename protobuf's
// Reflection::GetMessage at the calls below.
#undef GetMessage

namespace brim::ctl {
namespace {

using google::protobuf::FieldDescriptor;

// Splits at the last colon, so that those inside an IPv6 address stay with the host: "[::1]:443"
// gives "::1" and "443". The brackets are dropped because the resolver wants the bare address. The
// port is not checked to be a number.
bool SplitAddress(const std::string& address, std::string& host, std::string& port) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return true;
}

// Whether a plain TCP connection to host:port can be opened, with the reason when not.
bool TcpReachable(const std::string& address, std::string& reason) {
  std::string host;
  std::string port;
  if (!SplitAddress(address, host, port)) {
    reason = "address has no port";
    return false;
  }
  asio::io_context io;
  asio::error_code ec;
  // The overloads with an error code are used here and below, so a failed lookup or connection
  // becomes a reason and not an exception.
  const auto endpoints = asio::ip::tcp::resolver(io).resolve(host, port, ec);
  if (ec) {
    reason = ec.message();
    return false;
  }
  asio::ip::tcp::socket socket(io);
  // Tries the resolved endpoints in turn until one accepts; `ec` is set only if none did. The
  // socket closes when it leaves scope.
  asio::connect(socket, endpoints, ec);
  if (ec) {
    reason = ec.message();
    return false;
  }
  return true;
}

// Protobuf reflection has separate getters for single and repeated fields and aborts when the
// wrong one is used, hence the choice in each case. `index` counts only for repeated fields;
// callers pass 0 for the others.
std::string Scalar(const google::protobuf::Message& message, const FieldDescriptor* field,
                   int index) {
  const auto* r = message.GetReflection();
  bool repeated = field->is_repeated();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(repeated ? r->GetRepeatedInt32(message, field, index)
                                     : r->GetInt32(message, field));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(repeated ? r->GetRepeatedInt64(message, field, index)
                                     : r->GetInt64(message, field));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(repeated ? r->GetRepeatedUInt32(message, field, index)
                                     : r->GetUInt32(message, field));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(repeated ? r->GetRepeatedUInt64(message, field, index)
                                     : r->GetUInt64(message, field));
    case FieldDescriptor::CPPTYPE_BOOL:
      return (repeated ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field))
                 ? "true"
                 : "false";
    case FieldDescriptor::CPPTYPE_ENUM: {
      // The enum is read as a plain number because a newer service may send a value this build
      // does not know; such a value is shown as its digits.
      int value = repeated ? r->GetRepeatedEnumValue(message, field, index)
                           : r->GetEnumValue(message, field);
      const auto* known = field->enum_type()->FindValueByNumber(value);
      return known != nullptr ? EnumName(*known) : std::to_string(value);
    }
    case FieldDescriptor::CPPTYPE_STRING:
      return repeated ? r->GetRepeatedString(message, field, index) : r->GetString(message, field);
    default:
      return {};
  }
}

}  // namespace

std::map<std::string, Subcommand>& Subcommands() {
  // A static inside the function exists from the first call on. Registrars in other source files
  // run before main in no fixed order, so a global map might not be constructed yet when they need
  // it.
  static std::map<std::string, Subcommand> commands;
  return commands;
}

Registrar::Registrar(Subcommand command) {
  // The key is a copy, since the command moves into the map with its own name still in it. emplace
  // keeps the entry already there, so a second command of the same name is dropped without a word.
  auto name = command.name;
  Subcommands().emplace(std::move(name), std::move(command));
}

// Walks the fields in the order the message type declares them and calls itself for nested
// messages with one more indent, two spaces each. Single scalars are printed even when unset, with
// their default, whereas an unset nested message is left out. An empty repeated scalar shows as
// "[]"; an empty repeated message shows nothing.
std::string Readable(const google::protobuf::Message& message, int indent) {
  std::ostringstream out;
  std::string pad(static_cast<size_t>(indent) * 2, ' ');
  const auto* descriptor = message.GetDescriptor();
  const auto* r = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        int size = r->FieldSize(message, field);
        for (int j = 0; j < size; ++j) {
          out << pad << field->name() << "[" << j << "]:\n"
              << Readable(r->GetRepeatedMessage(message, field, j), indent + 1);
        }
      } else if (r->HasField(message, field)) {
        out << pad << field->name() << ":\n" << Readable(r->GetMessage(message, field), indent + 1);
      }
      continue;
    }
    if (field->is_repeated()) {
      out << pad << field->name() << ": [";
      int size = r->FieldSize(message, field);
      for (int j = 0; j < size; ++j) out << (j ? ", " : "") << Scalar(message, field, j);
      out << "]\n";
    } else {
      out << pad << field->name() << ": " << Scalar(message, field, 0) << "\n";
    }
  }
  return out.str();
}

// The deadline is a fixed point in time: with a timeout of 10, ten seconds from this moment, not
// from the start of the RPC. gRPC allows a ClientContext to serve one call only, so every RPC
// needs a new one.
std::unique_ptr<grpc::ClientContext> Context::Call() const {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(timeout_seconds));
  return context;
}

namespace {

// What answers at the address when a call could not be made: nothing, plain HTTP (and whether
// it is the diagnostics listener), or something else.
Probe ProbeAddress(const std::string& address, bool ask_http, std::string& reason) {
  Probe probe;
  probe.tcp_reachable = TcpReachable(address, reason);
  // `reason` is filled only when the connection failed; later steps do not touch it.
  if (!probe.tcp_reachable || !ask_http) return probe;
  std::string host;
  std::string port;
  int port_number = 0;
  if (!SplitAddress(address, host, port) || !ParseInt(port, port_number)) return probe;
  httplib::Client client(host, port_number);
  // Short limits, because the user has already waited for the failed call.
  client.set_connection_timeout(1, 0);
  client.set_read_timeout(1, 0);
  // Any HTTP reply counts as HTTP, even a 404. Only a 200 whose page mentions the pprof path marks
  // the diagnostics listener.
  if (auto reply = client.Get("/debug/pprof/")) {
    probe.answers_http = true;
    probe.answers_diagnostics =
        reply->status == 200 && reply->body.find("/debug/pprof/") != std::string::npos;
  }
  return probe;
}

}  // namespace

// The advice goes to standard error in both modes; Fail adds the JSON object only under --json.
int Context::Failure(const grpc::Status& status) const {
  const Advice advice = Diagnose(status);
  std::cerr << "brimctl: " << advice.text << "\n";
  // A status without a text still names what went wrong.
  return Fail(advice.exit_code,
              status.error_message().empty() ? advice.text : status.error_message(), advice.text);
}

Advice Context::Diagnose(const grpc::Status& status) const {
  Probe probe;
  std::string reason;
  // Only these two codes can mean that no working connection came about. With any other code the
  // address is not probed, and the status alone decides.
  const bool connecting = status.error_code() == grpc::StatusCode::UNAVAILABLE ||
                          status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
  // Plain HTTP is tried only where the peer did not speak TLS or said nothing: a TLS server
  // would log it as a failed handshake.
  const std::string& text = status.error_message();
  // The matches are on the TLS library's error texts, which are what a plain-text answer to a
  // handshake looks like from this side.
  const bool not_tls = text.find("wrong version number") != std::string::npos ||
                       text.find("packet length too long") != std::string::npos ||
                       status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
  if (connecting) probe = ProbeAddress(address, not_tls, reason);
  // A TLS peer that gRPC gave up on: talk to it ourselves to tell a refusal of our certificate
  // from a peer that is not the control API.
  std::string host;
  std::string port;
  // The TLS probe is left out when nothing listens, when plain HTTP answered, or when our side
  // rejected the server's certificate, since the cause is then known.
  if (connecting && probe.tcp_reachable && !probe.answers_http &&
      text.find("certificate verify failed") == std::string::npos &&
      SplitAddress(address, host, port)) {
    // Capped so that the diagnosis stays short: a timeout of 10 gives 3 seconds here, a timeout of
    // 2 keeps 2.
    probe.tls = ProbeTls(host, port, files, std::min(timeout_seconds, 3));
    if (probe.tls == TlsPeer::kNoHttp2) reason = "it does not speak HTTP/2";
    if (probe.tls == TlsPeer::kClosedAtOnce) reason = "it closed the connection at once";
  }
  // Stands outside the probing and overrides an earlier reason, because gRPC's own text already
  // names the cause.
  if (text.find("missing selected ALPN") != std::string::npos) reason = "it does not speak HTTP/2";
  const CallFault fault =
      ClassifyCall(static_cast<int>(status.error_code()), status.error_message(), probe);
  // Without a finding from the probes, gRPC's message serves as the reason.
  return CallFaultAdvice(fault, address, files, timeout_seconds,
                         reason.empty() ? status.error_message() : reason);
}

// Code 500 costs a second RPC with its own deadline, so this can block for up to timeout_seconds
// more. If that RPC fails, the gateway stays empty and the hint is made without it; the failure is
// not reported.
std::string Context::Hint(int code, const std::string& message) const {
  if (code == 200) return EnglishText(message);
  std::string gateway;
  if (code == 500) {
    // The knock's failures name the address tried: ask the service which it is.
    ::client::ServerAddress server;
    auto call = Call();
    if (::client::ClientService::NewStub(channel)
            ->GetServerAddress(call.get(), google::protobuf::Empty(), &server)
            .ok() &&
        !server.server().empty()) {
      gateway = server.server() + ":" + std::to_string(server.port());
    }
  }
  return ReplyHint(code, message, gateway);
}

void Context::Explain(int code, const std::string& message) const {
  const std::string hint = Hint(code, message);
  if (!hint.empty()) std::cerr << "brimctl: " << hint << "\n";
}

void Context::Emit(const Json& value) const {
  if (!json) return;
  // An "error" member is what marks an object as a failure, so a successful result must not carry
  // one at its top level. The flag is mutable because the printing methods are const.
  if (value.is_object() && value.contains("error")) failure_shown = true;
  std::cout << JsonLine(value) << std::endl;
}

int Context::Fail(int exit_code, const std::string& error, const std::string& hint,
                  const Json& extra) const {
  Json object = ErrorObject(error, hint, exit_code);
  // Members of `extra` replace those of the same name in the error object.
  for (const auto& [key, value] : extra.items()) object[key] = value;
  Emit(object);
  return exit_code;
}

int Context::Reply(const grpc::Status& status, const google::protobuf::Message& reply) const {
  if (!status.ok()) return Failure(status);
  // The type of the message decides: a BasicResponse carries a code to judge, any other message is
  // simply data and counts as success.
  const auto* basic = dynamic_cast<const ::client::BasicResponse*>(&reply);
  if (basic == nullptr) {
    if (json) {
      Emit(ToJson(reply));
    } else {
      std::cout << Readable(reply);
    }
    return kExitOk;
  }
  if (json) {
    const std::string hint = Hint(basic->code(), basic->message());
    if (basic->code() == 200) {
      Json out = {{"replyCode", basic->code()}, {"message", basic->message()}};
      if (!hint.empty()) out["hint"] = hint;
      Emit(out);
      return kExitOk;
    }
    // Printed directly and not through Explain, which would work out the hint again and, for code
    // 500, ask the service twice.
    if (!hint.empty()) std::cerr << "brimctl: " << hint << "\n";
    return Fail(kExitFailedCode, basic->message(), hint, {{"replyCode", basic->code()}});
  }
  std::cout << basic->code() << " " << basic->message() << "\n";
  if (basic->code() != 200) {
    Explain(basic->code(), basic->message());
    return kExitFailedCode;
  }
  // A success is explained only on request; the failure above is always explained.
  if (verbose) Explain(basic->code(), basic->message());
  return kExitOk;
}

std::string LoginStateName(::client::UserLoginState state) {
  // A number without a name in this build's enum is shown as digits; TunnelStateName does the
  // same.
  const auto* value = ::client::UserLoginState_descriptor()->FindValueByNumber(state);
  return value != nullptr ? EnumName(*value) : std::to_string(static_cast<int>(state));
}

std::string TunnelStateName(::client::ConnectionState state) {
  const auto* value = ::client::ConnectionState_descriptor()->FindValueByNumber(state);
  return value != nullptr ? EnumName(*value) : std::to_string(static_cast<int>(state));
}

bool TakeFlag(std::vector<std::string>& args, const std::string& flag) {
  const auto found = std::find(args.begin(), args.end(), flag);
  if (found == args.end()) return false;
  // Removes the first match only; a flag given twice leaves one behind in the arguments.
  args.erase(found);
  return true;
}

bool TakeValue(std::vector<std::string>& args, const std::string& flag, std::string& value) {
  const auto found = std::find(args.begin(), args.end(), flag);
  // A flag at the very end has no value: the result is false and the flag stays in `args`, unlike
  // an absent one.
  if (found == args.end() || found + 1 == args.end()) return false;
  // Read before the erase, which invalidates the iterator. {"x", "--out", "f"} gives "f" and
  // leaves {"x"}. The next argument is taken whatever it looks like, even if it starts with
  // dashes.
  value = *(found + 1);
  args.erase(found, found + 2);
  return true;
}

bool OpenChannel(Context& ctx, std::string& error) {
  CredentialTexts texts;
  if (auto fault = LoadCredentials(ctx.files, texts)) {
    error = LocalFaultAdvice(*fault, ctx.files).text;
    return false;
  }
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = texts.ca;
  options.pem_cert_chain = texts.cert;
  options.pem_private_key = texts.key;
  // gRPC connects lazily, so true means that the credentials were loaded, not that the service
  // answers. An unreachable address shows up at the first call.
  ctx.channel = grpc::CreateChannel(ctx.address, grpc::SslCredentials(options));
  return true;
}

// Matches the lower-case words exactly; "True" is refused, and `value` is then left alone.
bool ParseBool(const std::string& text, bool& value) {
  if (text == "true" || text == "1" || text == "on") {
    value = true;
  } else if (text == "false" || text == "0" || text == "off") {
    value = false;
  } else {
    return false;
  }
  return true;
}

bool ParseInt(const std::string& text, int& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "12x" is refused, though `value` already holds 12 by then;
  // use it only after true. Empty text, a leading plus or space, and numbers beyond int fail too.
  // A minus sign is accepted, so callers check the range.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace brim::ctl
