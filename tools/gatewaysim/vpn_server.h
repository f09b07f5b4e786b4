// The gateway's VPN side: a real OpenVPN server (Debian's openvpn) run as a child of the
// simulator with the simulator's own PKI, and the token-reply fields that let a client reach it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/protocol/management/unit.h"
#include "tools/gatewaysim/vpn_pki.h"

namespace brim::gatewaysim {

struct VpnOptions {
  std::string host = "127.0.0.1";         // address the server listens on, and clients dial
  uint16_t port = 1194;                   // UDP
  std::string network = "198.19.0.0/24";  // tunnel network; the server takes its first address
  std::vector<std::string> app_networks;  // pushed as routes and sent as the token reply's apps
  std::vector<std::string> app_names;     // sent as the token reply's apps after the networks
  std::string openvpn = "/usr/sbin/openvpn";
  // Called with every line openvpn writes, on the server's own thread.
  std::function<void(const std::string&)> on_line;
};

// An IPv4 network in CIDR form ("198.19.0.0/24"), aligned to its prefix.
struct Ipv4Net {
  uint32_t address = 0;  // host order
  int prefix = 0;
  std::string AddressText() const;
  std::string MaskText() const;
  std::string HostText(uint32_t offset) const;  // address + offset, dotted
};
Result<Ipv4Net> ParseIpv4Net(const std::string& text);

// Checks the options: a usable tunnel network (/8 to /29), IPv4 app networks, a port.
Status CheckVpnOptions(const VpnOptions& options);

// The server's configuration file text; the PKI files are ca.pem, server.pem, server.key and
// ta.key in `dir`.
std::string RenderServerConfig(const VpnOptions& options, const std::string& dir);

// The client's tunnel address: the first one of the server's address pool.
std::string FirstClientAddress(const VpnOptions& options);

// Puts the client credentials, the server endpoint ("HOST:PORT"), the client address and the
// application networks into a token reply. Other fields are left as they are.
void FillTokenReply(const VpnOptions& options, const VpnPki& pki, ::protocol::AuthTokenResp& reply);

// Runs openvpn as a child: its own process group, killed when the simulator dies. When the child
// ends it stays down until Restart.
class VpnServer {
 public:
  explicit VpnServer(VpnOptions options);
  ~VpnServer();  // stops the child and removes the working folder
  VpnServer(const VpnServer&) = delete;
  VpnServer& operator=(const VpnServer&) = delete;

  // Makes the PKI and writes it with the configuration into a private folder (mode 0700, files
  // 0600), then starts openvpn. Returns once the process runs; see WaitReady.
  Status Start();
  // Ends the running child (if any) and starts a new one on the same files.
  void Restart();
  void Stop();

  const VpnPki& pki() const;
  const VpnOptions& options() const;
  std::string dir() const;

  struct State {
    int pid = -1;        // the running child, or -1
    bool ready = false;  // it said "Initialization Sequence Completed"
    int starts = 0;
    int exits = 0;
    std::string last_exit;  // how the last child ended
    // Rounds the supervisor went without a child: a restart of its own would come in one.
    int idle_rounds = 0;
  };
  State state() const;
  bool WaitReady(std::chrono::milliseconds timeout) const;
  // The child's last output lines, for diagnostics.
  std::vector<std::string> OutputTail() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brim::gatewaysim
