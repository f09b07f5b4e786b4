#include "tools/brimctl/command.h"

#include <arpa/inet.h>
#include <google/protobuf/util/json_util.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <sstream>
#include <system_error>

#include "daemon/protocol/client/client.pb.h"

namespace brim::ctl {
namespace {

using google::protobuf::FieldDescriptor;

// Whether a plain TCP connection to host:port can be opened, with the reason when not.
bool TcpReachable(const std::string& address, std::string& reason) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    reason = "address has no port";
    return false;
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    reason = gai_strerror(rc);
    return false;
  }
  bool ok = false;
  for (auto* ai = found; ai != nullptr && !ok; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
    } else {
      reason = std::generic_category().message(errno);  // strerror is not thread safe
    }
    ::close(fd);
  }
  freeaddrinfo(found);
  return ok;
}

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
      int value = repeated ? r->GetRepeatedEnumValue(message, field, index)
                           : r->GetEnumValue(message, field);
      const auto* known = field->enum_type()->FindValueByNumber(value);
      return known != nullptr ? known->name() : std::to_string(value);
    }
    case FieldDescriptor::CPPTYPE_STRING:
      return repeated ? r->GetRepeatedString(message, field, index) : r->GetString(message, field);
    default:
      return {};
  }
}

}  // namespace

std::map<std::string, Subcommand>& Subcommands() {
  static std::map<std::string, Subcommand> commands;
  return commands;
}

Registrar::Registrar(Subcommand command) {
  auto name = command.name;
  Subcommands().emplace(std::move(name), std::move(command));
}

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

std::unique_ptr<grpc::ClientContext> Context::Call() const {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(timeout_seconds));
  return context;
}

int Context::Failure(const grpc::Status& status) const {
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE ||
      status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    std::string reason;
    if (!TcpReachable(address, reason)) {
      std::cerr << "brimctl: cannot connect to " << address << ": " << reason << "\n";
      return kExitCannotConnect;
    }
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
      std::cerr << "brimctl: TLS handshake with " << address
                << " refused (check the client certificate, its key and the CA): "
                << status.error_message() << "\n";
      return kExitHandshake;
    }
  }
  std::cerr << "brimctl: call failed: status " << status.error_code() << " ("
            << (status.error_code() == grpc::StatusCode::UNIMPLEMENTED ? "unimplemented" : "error")
            << "): " << status.error_message() << "\n";
  return kExitRpcError;
}

int Context::Reply(const grpc::Status& status, const google::protobuf::Message& reply) const {
  if (!status.ok()) return Failure(status);
  if (json) {
    std::string text;
    google::protobuf::util::JsonPrintOptions options;
    options.always_print_primitive_fields = true;
    options.preserve_proto_field_names = true;
    (void)google::protobuf::util::MessageToJsonString(reply, &text, options);
    std::cout << text << "\n";
  } else if (const auto* basic = dynamic_cast<const ::client::BasicResponse*>(&reply)) {
    std::cout << basic->code() << " " << basic->message() << "\n";
  } else {
    std::cout << Readable(reply);
  }
  if (const auto* basic = dynamic_cast<const ::client::BasicResponse*>(&reply)) {
    if (basic->code() != 200) {
      if (json) std::cerr << "brimctl: code " << basic->code() << ": " << basic->message() << "\n";
      return kExitFailedCode;
    }
  }
  return kExitOk;
}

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
  return ec == std::errc() && end == text.data() + text.size();
}

// Escapes a text for a JSON string value.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace brim::ctl
