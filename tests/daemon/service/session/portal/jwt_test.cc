/*
 * Checks how token text is split, decoded and read, using tokens built by MakeJwt or written by
 * hand. GetJwtClaimMap is the strict reader and reports why a token fails, whereas
 * GetClaimFromJwtString and GetJwtExp turn such failures into an empty string or zero. Reading is
 * not validation: no test needs a genuine signature or a current expiry.
 */
#include "daemon/service/session/jwt.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/daemon/service/session/portal/jwt_fixture.h"

namespace brim::session {
namespace {

using testing::MakeJwt;

TEST(DecodeBase64Url, AlphabetAndPadding) {
  struct Case {
    std::string text;
    bool ok;
    std::string decoded;
  };
  // Padding is optional, so YQ and YQ== both give "a". In "-_8" the values 62, 63 and 60 join to
  // the bytes fb ff. A lone character holds only six bits, less than one byte, and is refused.
  const Case cases[] =
      {
          {"", true, ""},      {"YQ", true, "a"},     {"YQ==", true, "a"},
          {"YWI", true, "ab"}, {"YWJj", true, "abc"}, {"-_8", true, "\xfb\xff"},
          {"+/8", false, ""},  // the standard alphabet is not base64url
          {"Y", false, ""},    {"Y=Q", false, ""},    {"YW.j", false, ""},
      };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = DecodeBase64Url(c.text);
    ASSERT_EQ(decoded.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(decoded.value(), c.decoded);
    }
  }
}

TEST(GetJwtClaimMap, ReadsClaimsWithoutValidating) {
  // Expired long ago and not yet valid: still read.
  auto claims = GetJwtClaimMap(MakeJwt(R"({"exp":1000,"nbf":99999999999,"user_name":"zoe"})"));
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ((*claims)["user_name"], "zoe");
  // Numbers arrive as floating point even when written as whole numbers, so callers must not
  // expect an integer type.
  EXPECT_TRUE((*claims)["exp"].is_number_float());
  EXPECT_DOUBLE_EQ((*claims)["exp"].get<double>(), 1000.0);
}

TEST(GetJwtClaimMap, Failures) {
  const std::string good_header = "eyJhbGciOiJIUzI1NiJ9";  // {"alg":"HS256"}
  const std::string good_claims = "eyJhIjoxfQ";            // {"a":1}
  struct Case {
    std::string token;
    std::string message;
  };
  // A token needs exactly three parts; two or four fail as a parse error. With three parts, a
  // header or claims part that is not base64url holding a JSON object fails with the other
  // message.
  const Case cases[] = {
      {"", "jwt token parse failed"},
      {good_header + "." + good_claims, "jwt token parse failed"},
      {good_header + "." + good_claims + ".sig.more", "jwt token parse failed"},
      {"!!!." + good_claims + ".sig", "jwt token get claims failed"},
      {"bm90IGpzb24." + good_claims + ".sig", "jwt token get claims failed"},  // "not json"
      {good_header + ".bm90IGpzb24.sig", "jwt token get claims failed"},
      {good_header + ".WzFd.sig", "jwt token get claims failed"},  // [1]: not an object
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto claims = GetJwtClaimMap(c.token);
    ASSERT_FALSE(claims.ok());
    EXPECT_EQ(claims.message(), c.message);
  }
}

TEST(GetClaimFromJwtString, TextClaimsOnly) {
  const std::string token =
      MakeJwt(R"({"user_name":"李雷","mobile":13800000000,"full_name":null,"empty":""})");
  struct Case {
    std::string token;
    std::string name;
    std::string want;
  };
  // Whatever is not a string reads as empty, so a caller cannot tell a missing claim from a
  // number, a null or a broken token.
  const Case cases[] = {
      {token, "user_name", "李雷"}, {token, "mobile", ""},  // a number is not text
      {token, "full_name", ""},                             // null
      {token, "missing", ""},       {token, "empty", ""},  {"not-a-token", "user_name", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetClaimFromJwtString(c.token, c.name), c.want);
  }
}

TEST(GetJwtExp, WholeSecondsOrZero) {
  struct Case {
    std::string claims;
    uint64_t want;
  };
  // Zero stands for "no usable expiry" and covers a wrong type, a negative number and a value too
  // large for 64 bits.
  const Case cases[] = {
      {R"({"exp":1700000000})", 1700000000},
      {R"({"exp":1700000000.9})", 1700000000},  // the fraction is dropped
      {R"({"exp":"1700000000"})", 0},           // not a number
      {R"({"exp":null})", 0},
      {R"({"exp":-5})", 0},
      {R"({"exp":1e300})", 0},
      {R"({"sub":"x"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims);
    EXPECT_EQ(GetJwtExp(MakeJwt(c.claims)), c.want);
  }
  // Two parts are not a token, so there are no claims to read.
  EXPECT_EQ(GetJwtExp("a.b"), 0u);
}

// A token from the portal or the UI may nest its claims arbitrarily deep: too deep reads as no
// claims at all, and the service lives.
TEST(GetJwtClaimMap, DeeplyNestedClaimsReadAsNone) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string token = MakeJwt(R"({"user_name":"u","exp":4102444800,"x":)" + deep + "}");
  // The name and expiry come before the deep part and are well formed by themselves, yet nothing
  // is kept from a token whose claims are refused.
  EXPECT_FALSE(GetJwtClaimMap(token).ok());
  EXPECT_EQ(GetClaimFromJwtString(token, "user_name"), "");
  EXPECT_EQ(GetJwtExp(token), 0u);
  // Brackets inside strings are text, not nesting.
  const std::string text = MakeJwt(R"({"user_name":")" + std::string(1000, '[') + R"("})");
  EXPECT_EQ(GetClaimFromJwtString(text, "user_name"), std::string(1000, '['));
  // A few levels of nesting remain fine; the refusal is for depth, not for nesting as such.
  const std::string shallow = MakeJwt(R"({"user_name":"u","x":[[[[{"y":[1]}]]]]})");
  EXPECT_EQ(GetClaimFromJwtString(shallow, "user_name"), "u");
}

}  // namespace
}  // namespace brim::session
