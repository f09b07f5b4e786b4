// The "netsh" commands of the Windows 7 DNS path, rendered as argument vectors, and the readers
// of their output. Pure: running them is the process layer's business.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/model/model.h"
#include "platform/process.h"

namespace brim::tunnel {

inline constexpr std::string_view kNetsh = "netsh";
inline constexpr std::string_view kLoopbackDns = "127.0.0.1";

// netsh interface ipv4 show interfaces
platform::Command ShowInterfacesCommand();
// netsh interface ip show dns <index>
platform::Command ShowDnsCommand(const std::string& index);
// netsh interface ip set dns <index> static 127.0.0.1 primary validate=no
platform::Command SetLoopbackDnsCommand(const std::string& index);
// netsh interface ipv4 set dnsservers <index> dhcp
platform::Command RestoreDhcpDnsCommand(const std::string& index);
// netsh interface ip set dns <index> static <dns1> primary validate=no
platform::Command RestorePrimaryDnsCommand(const std::string& index, const std::string& dns1);
// netsh interface ip add dns <index> <dns2> index=2 validate=no
// ("set dns" takes no position and would replace the first server; "add" appends the second.)
platform::Command RestoreSecondaryDnsCommand(const std::string& index, const std::string& dns2);

// An interface index as netsh prints it: decimal digits only, so it can stand as one argument
// and mean nothing but an interface.
bool IsInterfaceIndex(std::string_view text);

// A line that could not be used, in reading order.
struct NetshLineProblem {
  enum class Kind {
    kUndecodable,  // not GB18030; `text` is the decoder's error
    kNoIndex,      // a connected interface line without a usable index; `text` is the line
  };
  Kind kind;
  std::string text;
};

struct InterfaceListing {
  // The index of the first connected interface that is not a loopback one.
  std::optional<std::string> index;
  std::vector<NetshLineProblem> problems;
  // Every line read (line ends removed), joined by line feeds.
  std::string lines;
};

// Reads `netsh interface ipv4 show interfaces` output line by line (each line decoded from
// GB18030 when the tools write it). Reading ends at the end of the output; a last line without
// a line feed is not looked at.
InterfaceListing ParseInterfaceListing(std::string_view output, platform::TextEncoding encoding);

struct DnsListing {
  std::string text;                                // the non-empty lines, joined by line feeds
  std::vector<std::string> addresses;              // every dotted IPv4 text in `text`, in order
  std::vector<std::string> undecodable;            // decoder errors of skipped lines
  std::optional<model::NetInterfaceDNSInfo> info;  // none when no address was found
};

// Reads `netsh interface ip show dns <index>` output: the first two addresses are DNS1 and DNS2,
// DHCP is whether the text mentions "DHCP".
DnsListing ParseDnsListing(std::string_view output, platform::TextEncoding encoding);

}  // namespace brim::tunnel
