// The portal's HTTPS calls: refreshing the user's access token and, in the browser flavour,
// telling the portal that the user logged out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/curl_library.h"
#include "platform/result.h"

namespace brim::session {

// Replies, decoded leniently: keys matched without regard to case, unknown keys ignored,
// absent or wrong-typed values left at zero.
struct RefreshTokenData {
  std::string Token;
  bool OtpBindBlocked = false;
  bool MFABlocked = false;
  bool FirstLogin = false;
};

struct RefreshTokenResp {
  int64_t Code = 0;
  std::string Msg;
  RefreshTokenData Data;
};

struct BaseHttpResp {
  int64_t Code = 0;
  std::string Msg;
};

Result<RefreshTokenResp> DecodeRefreshTokenResp(std::string_view body);
Result<BaseHttpResp> DecodeBaseHttpResp(std::string_view body);

// The portal address without one trailing "/login"; nothing else is changed.
std::string PortalBaseUrl(std::string_view portal_address);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string EscapeQueryValue(std::string_view value);

std::string RefreshTokenUrl(std::string_view portal_address, std::string_view refresh_token);
std::string LogoutUrl(std::string_view portal_address);

// True when the token expiring at `exp` must be refreshed at `now` (300 seconds or less left).
bool TokenNeedsRefresh(uint64_t exp, int64_t now);

// The portal's address comes from the gateway's unauthenticated knock reply, so its replies are
// bounded: a body longer than this fails as a reply that could not be read. Ample for the JSON.
inline constexpr std::size_t kPortalBodyCap = std::size_t{1024} * 1024;
inline constexpr std::chrono::milliseconds kPortalConnectDeadline{10'000};  // TCP and TLS
inline constexpr std::chrono::milliseconds kPortalRequestDeadline{30'000};  // the whole call

// How one portal call ends early: its owner's stop (the job's, the watcher's or the control
// API's), or a deadline passed (both positive; fixed waits, so scaled by the timing helper). A
// call ended so fails on the call's ordinary path. `curl` is the owner's HTTP library, loaded on
// the first call that needs it; without one the call fails as a request that could not be made.
struct PortalCall {
  std::stop_token stop{};
  std::chrono::milliseconds connect_deadline = kPortalConnectDeadline;
  std::chrono::milliseconds request_deadline = kPortalRequestDeadline;
  platform::CurlLibrary* curl = nullptr;
};

// Refreshes the user token when it is logged in and near expiry; nothing to do is success.
Status RefreshUserToken(const PortalCall& call);

// The same at a given current time (seconds since 1970-01-01 UTC).
Status RefreshUserTokenAt(int64_t now, const PortalCall& call);

// Tells the portal that the user logged out. Failures are logged; the error returned carries the
// line logged, for callers that look (the forced logout does not).
Status RequestLogoutApi(const PortalCall& call);

// One HTTPS GET of `url`: true when it succeeds with status 200. Bounded at 30 s so a stalled
// site cannot hold its caller for ever, and ended at once (false) by `stop`. False when `curl`
// cannot be loaded.
bool WebIsReachable(platform::CurlLibrary& curl, const std::string& url,
                    const std::stop_token& stop = {});

}  // namespace brim::session
