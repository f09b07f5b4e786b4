// The HTTP library's loader: it loads once, for every caller at once, and a library that is
// missing or is not libcurl gives an error value, not a crash.
#include "platform/curl_library.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace brim::platform {
namespace {

TEST(CurlLibrary, LoadsOnceForAllCallersAtOnce) {
  CurlLibrary library;
  constexpr int kCallers = 8;
  std::vector<Result<const CurlApi*>> seen(kCallers, MakeError("not called"));
  {
    std::vector<std::jthread> callers;
    callers.reserve(kCallers);
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&library, &seen, i] { seen[i] = library.Api(); });
    }
  }
  ASSERT_TRUE(seen[0].ok()) << seen[0].message();
  const CurlApi* api = *seen[0];
  for (const auto& result : seen) {
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(*result, api) << "one table for every caller";
  }
  // The table works: a handle can be made, set up and freed through it.
  CURL* handle = api->easy_init();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(api->easy_setopt(handle, CURLOPT_URL, "https://127.0.0.1:1/"), CURLE_OK);
  EXPECT_EQ(api->easy_setopt(handle, CURLOPT_TIMEOUT_MS, 1L), CURLE_OK);
  api->easy_cleanup(handle);
  EXPECT_STREQ(api->easy_strerror(CURLE_OK), "No error");
  EXPECT_EQ(*library.Api(), api);
}

TEST(CurlLibrary, WhatCannotBeLoadedIsAnError) {
  const struct {
    const char* name;
    std::string library;
    std::string reason;  // a part of the message
  } cases[] = {
      {"missing", "libbrim-no-such-curl.so.4", "libbrim-no-such-curl.so.4"},
      {"not libcurl", "libz.so.1", "libz.so.1 has no curl_global_init"},
      {"no name", "", "no library name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlLibrary library(c.library);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto api = library.Api();
      ASSERT_FALSE(api.ok());
      EXPECT_EQ(api.message().rfind("libcurl could not be loaded: ", 0), 0u) << api.message();
      EXPECT_NE(api.message().find(c.reason), std::string::npos) << api.message();
    }
  }
}

}  // namespace
}  // namespace brim::platform
