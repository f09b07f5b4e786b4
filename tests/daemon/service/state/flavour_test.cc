#include <gtest/gtest.h>

#include "daemon/constant/constant.h"
#include "daemon/service/state/state.h"

namespace brim::constant {
namespace {

#ifdef BRIM_TEST_BROWSER_FLAVOUR
TEST(FlavourTest, BrowserFlavourUserAgentEndsWithBlankWhileVersionIsEmpty) {
  EXPECT_EQ(FlagClientType(), "browser");
  EXPECT_EQ(BrowserUserAgent(),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Brim Browser/ ");
  state::BrowserVersion.Set("9.1");
  EXPECT_EQ(BrowserUserAgent(),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Brim Browser/ 9.1");
  state::BrowserVersion.Set("");
}
#else
TEST(FlavourTest, ClientFlavourHasNoUserAgent) {
  EXPECT_EQ(FlagClientType(), "client");
  state::BrowserVersion.Set("9.1");
  EXPECT_EQ(BrowserUserAgent(), "");
  state::BrowserVersion.Set("");
}
#endif

}  // namespace
}  // namespace brim::constant
