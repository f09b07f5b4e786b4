/*
 * Turns the two state enums into log text by table lookup and builds the user-agent text, which
 * stays empty unless the browser flavour is linked.
 */
#include "daemon/constant/constant.h"

#include <array>

namespace brim::constant {

std::string_view ConnectionStateName(ConnectionState state) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "Connecting", "Connected ", "Disconnected", "Failed", "Reconnecting", "Reconnected"};
  // The enumerator's value is the table index, so kNames must keep the enum's order. A value
  // outside the table, such as 6, gives empty text.
  auto index = static_cast<int32_t>(state);
  return index >= 0 && index < static_cast<int32_t>(kNames.size()) ? kNames[index] : "";
}

std::string_view UserLoginStateName(UserLoginState state) {
  static constexpr std::array<std::string_view, 4> kNames = {"Login", "Logout ", "LogingIn",
                                                             "LogFailed"};
  auto index = static_cast<int32_t>(state);
  return index >= 0 && index < static_cast<int32_t>(kNames.size()) ? kNames[index] : "";
}

std::string BrowserUserAgent(std::string_view browser_version) {
  if (!IsBrowserFlavour()) return "";
  return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Brim "
         "Browser/ " +
         std::string(browser_version);
}

}  // namespace brim::constant
