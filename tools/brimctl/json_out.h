// brimctl's one JSON style: camelCase keys, enumeration values by their bare names, numbers as
// JSON numbers, one value a line. Every command's --json output is made here.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brim::ctl {

using Json = nlohmann::ordered_json;

// The camelCase key for a field name of the control API's schema: "machine_id" is "machineId",
// "IPv4" is "ipv4", "MacAddress" is "macAddress", "Count" is "count".
std::string JsonKey(std::string_view field_name);

// An enumeration value's name without the prefix all values of its type share:
// "ConnectionState_Connected" is "Connected", "InspectItem_Gateway_Resolve" is "GatewayResolve".
std::string EnumName(const google::protobuf::EnumValueDescriptor& value);

// A message as a JSON object: every field in schema order (also when unset), keys by JsonKey,
// enumerations by EnumName (a number the schema does not name stays a number), 64-bit integers
// as numbers, an unset message field as null.
Json ToJson(const google::protobuf::Message& message);

// One JSON value as one line of text, without the newline; text that is not UTF-8 gets
// replacement characters instead of failing.
std::string JsonLine(const Json& value);

// The object every failed command ends with: what went wrong (the service's own text where it
// gave one), the English line saying what to do, and brimctl's exit status.
Json ErrorObject(const std::string& error, const std::string& hint, int exit_code);

// Under --json, what brimctl says on standard error is kept too, so that a failure with no JSON
// of its own still ends with an error object made from it. The object for the kept text: the
// last line brimctl began is the error, the lines after it the hint.
Json ErrorFromMessages(std::string_view messages, int exit_code);

}  // namespace brim::ctl
