// Contracts of the process-statistics seam and the listen probe, against the fakes and the
// Linux host; plus the parser of the host's task stat lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fake/fake_system.h"
#include "platform/posix/posix_backends.h"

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
  void AddThread(const std::string& name) {
    auto threads = stats.Threads().value();
    threads.push_back({threads.size() + 100, name, "sleeping"});
    stats.SetThreads(threads);
  }
};

// A real thread of the given name that waits until the environment ends.
struct PosixStatsEnv {
  posix::PosixProcessStats stats;
  std::mutex mutex;
  std::condition_variable changed;
  bool named = false;
  bool done = false;
  std::vector<std::jthread> threads;

  void AddThread(const std::string& name) {
    threads.emplace_back([this, name] {
      ::pthread_setname_np(::pthread_self(), name.c_str());
      std::unique_lock lock(mutex);
      named = true;
      changed.notify_all();
      changed.wait(lock, [this] { return done; });
    });
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return named; });
  }
  ~PosixStatsEnv() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
  }
};

template <typename Env>
class ProcessStatsContract : public ::testing::Test {
 protected:
  Env env_;
};
using StatsBackends = ::testing::Types<FakeStatsEnv, PosixStatsEnv>;
TYPED_TEST_SUITE(ProcessStatsContract, StatsBackends);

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
    EXPECT_TRUE(ids.insert(thread.id).second) << "thread " << thread.id << " listed twice";
  }
  auto probe = std::find_if(threads->begin(), threads->end(),
                            [](const ThreadStat& t) { return t.name == "brim-probe"; });
  ASSERT_NE(probe, threads->end());
  // It may not have reached its wait yet; either way the state is named, not a raw letter.
  EXPECT_TRUE(probe->state == "sleeping" || probe->state == "running") << probe->state;

  auto heap = stats.Heap();
  ASSERT_TRUE(heap.ok()) << heap.message();
  if (!kSanitizerAllocator) EXPECT_GT(heap->in_use_bytes, 0u);
  EXPECT_GE(heap->system_bytes, heap->in_use_bytes);
}

TEST(PosixProcessStatsTest, CommandLineAndHeapFollowTheProcess) {
  posix::PosixProcessStats stats;
  auto args = stats.CommandLine();
  ASSERT_TRUE(args.ok());
  EXPECT_NE(args->front().find("brim_platform_test"), std::string::npos) << args->front();

  const uint64_t before = stats.Heap()->in_use_bytes;
  auto block = std::make_unique<char[]>(8 << 20);
  block[0] = 1;
  auto during = stats.Heap();
  ASSERT_TRUE(during.ok());
  if (!kSanitizerAllocator) {
    EXPECT_GE(during->in_use_bytes, before + (8 << 20));
    EXPECT_NE(during->report.find("<malloc"), std::string::npos);
  }
}

TEST(PosixProcessStatsTest, MissingProcFolderIsAnError) {
  posix::PosixProcessStats stats("/nonexistent/brim-self");
  EXPECT_FALSE(stats.CommandLine().ok());
  EXPECT_FALSE(stats.Threads().ok());
}

TEST(PosixProcessStatsTest, TaskStatLines) {
  const struct {
    std::string line;
    bool ok;
    uint64_t id;
    std::string name;
    std::string state;
  } cases[] = {
      {"4242 (brimcore) S 1 4242 4242 0 -1", true, 4242, "brimcore", "sleeping"},
      {"7 (grpc (poll) x) R 1 2", true, 7, "grpc (poll) x", "running"},
      {"8 () D 1", true, 8, "", "disk sleep"},
      {"9 (w) Q 1", true, 9, "w", "Q"},
      {"", false},
      {"abc (x) S 1", false},
      {" (x) S 1", false},
      {"12 (x)", false},
      {"12 x S 1", false},
      {"99999999999999999999999 (x) S 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto thread = posix::ParseTaskStat(c.line);
    ASSERT_EQ(thread.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(thread->id, c.id);
    EXPECT_EQ(thread->name, c.name);
    EXPECT_EQ(thread->state, c.state);
  }
}

// ---- listen probe ----

struct FakeProbeEnv {
  fake::FakeNetworkInfo info;
  int FreePort() { return 20111; }
  void Hold(int port) {
    info.SetListenFailure("127.0.0.1", port, MakeError("bind: Address already in use", 98));
  }
};

struct PosixProbeEnv {
  posix::PosixNetworkInfo info;
  int held = -1;
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t length = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  void Hold(int port) {
    held = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(port);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(held, 1), 0);
  }
  ~PosixProbeEnv() {
    if (held >= 0) ::close(held);
  }
};

template <typename Env>
class ListenProbeContract : public ::testing::Test {
 protected:
  Env env_;
};
using ProbeBackends = ::testing::Types<FakeProbeEnv, PosixProbeEnv>;
TYPED_TEST_SUITE(ListenProbeContract, ProbeBackends);

TYPED_TEST(ListenProbeContract, FreePortBindsAndIsLetGoHeldPortSaysWhy) {
  NetworkInfo& info = this->env_.info;
  const int port = this->env_.FreePort();
  EXPECT_TRUE(info.ProbeTcpListen("127.0.0.1", port).ok());
  EXPECT_TRUE(info.ProbeTcpListen("127.0.0.1", port).ok()) << "the first probe let go";

  this->env_.Hold(port);
  auto held = info.ProbeTcpListen("127.0.0.1", port);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.message(), "bind: Address already in use");
}

TYPED_TEST(ListenProbeContract, CarelessAddressesAreRefused) {
  NetworkInfo& info = this->env_.info;
  const struct {
    std::string host;
    int port;
  } cases[] = {{"", 10496},    {"localhost", 10496},  {"256.0.0.1", 10496}, {"127.0.0", 10496},
               {"::1", 10496}, {"127.0.0.1 ", 10496}, {"127.0.0.1", -1},    {"127.0.0.1", 65536}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    auto probe = info.ProbeTcpListen(c.host, c.port);
    ASSERT_FALSE(probe.ok());
    EXPECT_EQ(probe.message().rfind("bind: invalid address ", 0), 0u) << probe.message();
  }
}

}  // namespace
}  // namespace brim::platform
