// Enumerations, fixed texts and the build flavour.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brim::constant {

enum class ConnectionState : int32_t {
  Connecting = 0,
  Connected = 1,
  Disconnected = 2,
  Failed = 3,
  Reconnecting = 4,
  Reconnected = 5,
};

enum class UserLoginState : int32_t {
  Login = 0,
  Logout = 1,
  LogingIn = 2,
  LogFailed = 3,
};

// Names as they appear in log lines (note the trailing blanks of "Connected " and "Logout ").
std::string_view ConnectionStateName(ConnectionState state);
std::string_view UserLoginStateName(UserLoginState state);

inline constexpr std::string_view kServiceName = "BrimClientCoreService";
inline constexpr std::string_view kVersion = "1.0.11 - QorPylon 2024/01/09 16:05";
inline constexpr std::string_view kFlavourClient = "client";
inline constexpr std::string_view kFlavourBrowser = "browser";

// "client" or "browser": fixed by which flavour library the program links.
std::string_view FlagClientType();
inline bool IsBrowserFlavour() { return FlagClientType() == kFlavourBrowser; }

// The user-agent text sent to the gateway for a browser of `browser_version`; empty in the
// client flavour. The current version is state's: state::BrowserUserAgent() puts them together.
std::string BrowserUserAgent(std::string_view browser_version);

}  // namespace brim::constant
