// Contracts of the process-statistics seam and the listen probe, against the fakes and this
// build's backends.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "host_envs.h"
#include "platform/fake/fake_system.h"

namespace brim::platform {
namespace {

// Under ASan or TSan the sanitizer's allocator replaces glibc's, whose statistics then read zero:
// only the shape of the answer can be checked there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif

// ---- process statistics ----

struct FakeStatsEnv {
  fake::FakeProcessStats stats;
  // Selects which thread-state check applies; an environment whose system does not tell the state
  // sets it to false.
  static constexpr bool kKnowsThreadState = true;
  // The list can only be replaced as a whole, so it is read, extended and set again. The id is the
  // old size plus 100: with two threads listed the new one gets 102, never zero.
  void AddThread(const std::string& name) {
    auto threads = stats.Threads().value();
    threads.push_back({threads.size() + 100, name, "sleeping"});
    stats.SetThreads(threads);
  }
};

template <typename Env>
class ProcessStatsContract : public ::testing::Test {
 protected:
  Env env_;
};
using StatsBackends = ::testing::Types<FakeStatsEnv, HostStatsEnv>;
TYPED_TEST_SUITE(ProcessStatsContract, StatsBackends);

// The thread is added before Threads() is called because the answer is a snapshot. A fake with
// fixed tables and a live process must both show it under the given name.
TYPED_TEST(ProcessStatsContract, DescribesThisProcess) {
  ProcessStats& stats = this->env_.stats;
  auto args = stats.CommandLine();
  ASSERT_TRUE(args.ok()) << args.message();
  ASSERT_FALSE(args->empty());
  EXPECT_FALSE(args->front().empty());

  this->env_.AddThread("brim-probe");
  auto threads = stats.Threads();
  ASSERT_TRUE(threads.ok()) << threads.message();
  std::set<uint64_t> ids;
  for (const auto& thread : *threads) {
    EXPECT_NE(thread.id, 0u);
    // insert() reports false in second when the id is already in the set, which exposes a thread
    // listed twice.
    EXPECT_TRUE(ids.insert(thread.id).second) << "thread " << thread.id << " listed twice";
  }
  auto probe = std::find_if(threads->begin(), threads->end(),
                            [](const ThreadStat& t) { return t.name == "brim-probe"; });
  // This has to be fatal, since probe is dereferenced right after it.
  ASSERT_NE(probe, threads->end());
  if (TypeParam::kKnowsThreadState) {
    // It may not have reached its wait yet; either way the state is named, not a raw letter.
    EXPECT_TRUE(probe->state == "sleeping" || probe->state == "running") << probe->state;
  } else {
    EXPECT_EQ(probe->state, "") << "a state the system does not tell";
  }

  auto heap = stats.Heap();
  ASSERT_TRUE(heap.ok()) << heap.message();
  if (!kSanitizerAllocator) {
    EXPECT_GT(heap->in_use_bytes, 0u);
  }
  // This holds even where the allocator statistics read zero, so it needs no condition.
  EXPECT_GE(heap->system_bytes, heap->in_use_bytes);
}

// ---- listen probe ----

struct FakeProbeEnv {
  fake::FakeNetworkInfo info;
  // Nothing is bound by the fake, so a fixed number will do as a free port.
  int FreePort() { return 20111; }
  // Only this address and port pair is made to fail, which leaves the same port free until the
  // test calls Hold().
  void Hold(int port) {
    info.SetListenFailure("127.0.0.1", port, MakeError("bind: Address already in use", 98));
  }
  // Judging the error is left to the environment because systems word and number a bind failure
  // differently.
  static void ExpectInUse(const Error& error) {
    EXPECT_EQ(error.message, "bind: Address already in use");
  }
};

template <typename Env>
class ListenProbeContract : public ::testing::Test {
 protected:
  Env env_;
};
using ProbeBackends = ::testing::Types<FakeProbeEnv, HostProbeEnv>;
TYPED_TEST_SUITE(ListenProbeContract, ProbeBackends);

// The port is chosen once and probed twice while free: a probe that kept its socket open would
// make the second one fail. Hold() comes last, as from then on the port must be refused with the
// system's reason.
TYPED_TEST(ListenProbeContract, FreePortBindsAndIsLetGoHeldPortSaysWhy) {
  NetworkInfo& info = this->env_.info;
  const int port = this->env_.FreePort();
  EXPECT_TRUE(info.ProbeTcpListen("127.0.0.1", port).ok());
  EXPECT_TRUE(info.ProbeTcpListen("127.0.0.1", port).ok()) << "the first probe let go";

  this->env_.Hold(port);
  auto held = info.ProbeTcpListen("127.0.0.1", port);
  ASSERT_FALSE(held.ok());
  TypeParam::ExpectInUse(held.error());
}

TYPED_TEST(ListenProbeContract, CarelessAddressesAreRefused) {
  NetworkInfo& info = this->env_.info;
  // The host must be a full dotted IPv4 address: a name, an octet of 256, three parts, an IPv6
  // address and a trailing space are all refused. The ports -1 and 65536 lie just outside the
  // range 0 to 65535.
  const struct {
    std::string host;
    int port;
  } cases[] = {{"", 10496},    {"localhost", 10496},  {"256.0.0.1", 10496}, {"127.0.0", 10496},
               {"::1", 10496}, {"127.0.0.1 ", 10496}, {"127.0.0.1", -1},    {"127.0.0.1", 65536}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    auto probe = info.ProbeTcpListen(c.host, c.port);
    ASSERT_FALSE(probe.ok());
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // the rest of the message is free.
    EXPECT_EQ(probe.message().rfind("bind: invalid address ", 0), 0u) << probe.message();
  }
}

}  // namespace
}  // namespace brim::platform
