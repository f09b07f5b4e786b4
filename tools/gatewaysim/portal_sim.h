// A stand-in for the portal's HTTPS API: answers the token refresh and logout calls with
// configurable replies and records every request it got. Serves on 127.0.0.1.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brim::gatewaysim {

inline constexpr std::string_view kPortalProbePath = "/probe";
inline constexpr std::string_view kPortalRefreshPath = "/brim-api/oauth/token/refresh";
inline constexpr std::string_view kPortalLogoutPath = "/brim-api/auth/logout";

struct PortalReply {
  int status = 200;
  std::string body = R"({"code":200,"msg":"ok"})";
  std::chrono::milliseconds delay{0};  // cut short by Stop()
  bool truncate_body = false;          // announce the body's length, send half of it, then hang up
  std::string location{};              // a Location header (redirects)
  // Hostile portals: `body` sent chunked over and over until the caller goes away or Stop();
  // or the request read and never answered until Stop().
  bool endless = false;
  bool hang = false;
};

struct PortalRequest {
  std::string method;
  std::string path;
  std::string target;         // path and query as they came over the wire
  std::string refresh_token;  // the decoded "refresh_token" query value
  std::string authorization;
  std::string content_type;
  std::string body;
};

class PortalSim {
 public:
  // Serves with the given certificate chain and key (PEM text) on 127.0.0.1.
  PortalSim(const std::string& cert_pem, const std::string& key_pem);
  ~PortalSim();
  PortalSim(const PortalSim&) = delete;
  PortalSim& operator=(const PortalSim&) = delete;

  // Binds `port` (0: any free port) and serves on a task of its own; returns the port or -1.
  int Start(int port = 0);
  void Stop();
  int Port() const { return port_; }

  // Replies for the refresh and logout calls; GET kPortalProbePath answers 200; every other
  // path answers 404.
  void SetRefreshReply(PortalReply reply);
  void SetLogoutReply(PortalReply reply);

  std::vector<PortalRequest> Requests() const;
  void ClearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = -1;
};

}  // namespace brim::gatewaysim
