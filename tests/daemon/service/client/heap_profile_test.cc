// The sampled heap at /debug/pprof/heap, in the format gperftools' pprof reads, or 501 where the
// build's allocator keeps no samples (sanitizer builds). ctest runs this binary with
// TCMALLOC_SAMPLE_PARAMETER set; run by hand without it, the page says that sampling is off.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/service/client/diagnostics.h"
#include "daemon/service/client/heap_profile.h"

namespace brim::client {
namespace {

#ifdef BRIM_HEAP_SAMPLES
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}
#endif

TEST(HeapProfilePage, AnswersWhatTheBuildsAllocatorKeeps) {
  // Live blocks large enough that a 512 KiB sampling period cannot miss them all.
  std::vector<std::unique_ptr<char[]>> kept;
  for (int i = 0; i < 32; ++i) {
    kept.push_back(std::make_unique<char[]>(1 << 20));
    kept.back()[0] = static_cast<char>(i);
  }
  const Diagnostics records;
  auto listener = StartDiagnostics(0, records);
  ASSERT_TRUE(listener.ok()) << listener.message();
  httplib::Client local("127.0.0.1", (*listener)->Port());
  local.set_connection_timeout(2);
  auto res = local.Get("/debug/pprof/heap");
  ASSERT_TRUE(res);
#ifdef BRIM_HEAP_SAMPLES
  ASSERT_TRUE(HeapSamplesAvailable());
  ASSERT_EQ(res->status, 200) << res->body;
  const auto lines = Lines(res->body);
  const char* period = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  const std::regex header(R"(heap profile: *\d+: +\d+ \[ *\d+: +\d+\] @ heap_v2/(\d+))");
  const std::regex sample(R"( *\d+: +\d+ \[ *\d+: +\d+\] @( 0x[0-9a-f]+)+)");
  if (period != nullptr && *period != '\0') {
    ASSERT_FALSE(lines.empty());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, header)) << lines[0];
    EXPECT_EQ(match[1].str(), period);
    size_t samples = 0;
    size_t i = 1;
    for (; i < lines.size() && std::regex_match(lines[i], sample); ++i) ++samples;
    EXPECT_GT(samples, 0U) << res->body.substr(0, 2000);
    // Then the process's mappings, from which pprof finds the binaries to name addresses with.
    ASSERT_LT(i, lines.size());
    EXPECT_EQ(lines[i], "") << res->body.substr(0, 2000);
    ASSERT_LT(i + 1, lines.size());
    EXPECT_EQ(lines[i + 1], "MAPPED_LIBRARIES:");
  } else {
    // Sampling off: the allocator's own warning, which pprof prints, then an empty profile.
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[0].rfind("%warn", 0), 0U) << res->body;
    EXPECT_NE(res->body.find("TCMALLOC_SAMPLE_PARAMETER"), std::string::npos) << res->body;
  }
#else
  EXPECT_FALSE(HeapSamplesAvailable());
  EXPECT_EQ(res->status, 501) << res->body;
  EXPECT_NE(res->body.find("no heap samples"), std::string::npos) << res->body;
  EXPECT_EQ(res->body.find("heap profile: "), 0U) << res->body;
#endif
}

#ifdef BRIM_HEAP_SAMPLES
// The "free bytes: N" figure of the allocator page.
size_t FreeBytes() {
  const auto page = AllocatorPage();
  const std::string label = "\nfree bytes: ";
  const size_t at = page.find(label);
  return at == std::string::npos ? 0 : std::stoul(page.substr(at + label.size()));
}
#endif

// What a burst of large requests freed is kept by the allocator until it is given back.
TEST(HeapProfilePage, FreedMemoryIsGivenBackOnRequest) {
#ifdef BRIM_HEAP_SAMPLES
  {
    std::vector<std::unique_ptr<char[]>> burst;
    for (int i = 0; i < 16; ++i) {
      burst.push_back(std::make_unique<char[]>(4 << 20));
      burst.back()[4095] = 1;
    }
  }
  EXPECT_GE(FreeBytes(), size_t{32} << 20);
  ReleaseFreeMemory();
  EXPECT_LT(FreeBytes(), size_t{4} << 20);
#else
  ReleaseFreeMemory();  // the system allocator's business: nothing to do, nothing breaks
  // The system allocator's statistics, as the platform layer reads them.
  EXPECT_EQ(AllocatorPage().rfind("heap profile: ", 0), 0U);
#endif
}

}  // namespace
}  // namespace brim::client
