#include <gtest/gtest.h>

#include "daemon/constant/constant.h"
#include "daemon/service/state/state.h"

namespace brim::constant {
namespace {

#ifdef BRIM_TEST_BROWSER_FLAVOUR
constexpr std::string_view kAgentPrefix =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Brim "
    "Browser/ ";

TEST(FlavourTest, BrowserFlavourUserAgentEndsWithBlankWhileVersionIsEmpty) {
  EXPECT_EQ(FlagClientType(), "browser");
  // The blank before the version stays even when the version is empty.
  EXPECT_EQ(BrowserUserAgent(""), kAgentPrefix);
  EXPECT_EQ(BrowserUserAgent("9.1"), std::string(kAgentPrefix) + "9.1");
  // State puts the current version in.
  EXPECT_EQ(state::BrowserUserAgent(), kAgentPrefix);
  state::BrowserVersion.Set("9.1");
  EXPECT_EQ(state::BrowserUserAgent(), std::string(kAgentPrefix) + "9.1");
  state::BrowserVersion.Set("");
}
#else
TEST(FlavourTest, ClientFlavourHasNoUserAgent) {
  EXPECT_EQ(FlagClientType(), "client");
  // A version is passed on purpose: this flavour has to ignore it.
  EXPECT_EQ(BrowserUserAgent("9.1"), "");
  state::BrowserVersion.Set("9.1");
  EXPECT_EQ(state::BrowserUserAgent(), "");
  state::BrowserVersion.Set("");
}
#endif

}  // namespace
}  // namespace brim::constant
