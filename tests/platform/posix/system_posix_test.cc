// What only the Linux host's system backends do: the host root, stop signals for the service,
// the resolver and route files, the /proc files of device statistics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/fake/fake_host.h"
#include "platform/posix/posix_backends.h"
#include "tests/platform/posix/host_envs.h"
#include "tests/platform/temp_dir.h"

namespace brim::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::TempDir;

// The folders are looked for after the calls that name them, so a backend may create them in the
// constructor or as late as the call. By the time SystemDrive has answered, windows/system32 has
// to exist below it too.
TEST(PosixSystemInfoTest, EmulatedFoldersLiveUnderTheHostRoot) {
  TempDir root;
  posix::PosixSystemInfo info(root.path());
  EXPECT_EQ(info.TempDir(), root / "tmp");
  EXPECT_TRUE(std::filesystem::is_directory(root / "tmp"));
  EXPECT_EQ(*info.SystemDrive(), root / "C:");
  EXPECT_TRUE(std::filesystem::is_directory(root / "C:"));
  EXPECT_TRUE(
      std::filesystem::is_directory(std::filesystem::path(root / "C:") / "windows" / "system32"));
  EXPECT_EQ(info.ProcessId(), ::getpid());
  EXPECT_EQ(info.ExecutableDir(),
            std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
  EXPECT_EQ(*info.IsInteractiveSession(), ::isatty(STDIN_FILENO) == 1);
  EXPECT_EQ(info.PathSeparator(), "/");
  // As on Windows, the environment names the system drive unless it says otherwise.
  if (std::getenv("SystemDrive") == nullptr) {
    EXPECT_EQ(info.GetEnv("SystemDrive"), root / "C:");
  }

  // A root that cannot hold folders makes the drive an error instead of a wrong path.
  testing::WriteFile(root / "file", "x");
  // The root here is a regular file, so no "C:" folder can be made beneath it. SystemDrive has to
  // report that through its result, which is why callers must check ok() before using the path.
  posix::PosixSystemInfo blocked(root / "file");
  EXPECT_FALSE(blocked.SystemDrive().ok());
}

TEST(PosixSystemInfoTest, HostRootComesFromTheEnvironment) {
  const char* saved = std::getenv("BRIM_HOST_ROOT");
  // The value is copied because a later setenv may change or free the string getenv pointed to.
  // The optional keeps "was not set" apart from "was set to an empty string", so the end of the
  // test can restore either state.
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("BRIM_HOST_ROOT", "/srv/brim-root", 1);
  EXPECT_EQ(posix::DefaultHostRoot(), "/srv/brim-root");
  ::setenv("BRIM_HOST_ROOT", "", 1);
  // An empty variable counts as no choice: the root falls back to brim-host under the system's
  // temporary folder instead of becoming an empty path.
  EXPECT_EQ(posix::DefaultHostRoot(),
            (std::filesystem::temp_directory_path() / "brim-host").string());
  if (previous) {
    ::setenv("BRIM_HOST_ROOT", previous->c_str(), 1);
  } else {
    ::unsetenv("BRIM_HOST_ROOT");
  }
}

// ---- service dispatcher ----

struct FakeServiceEnv {
  fake::FakeServiceDispatcher dispatcher;
  void RequestStop() { dispatcher.TriggerStop(); }
};

// Has the same two members as the fake's environment, a dispatcher and RequestStop, so the typed
// suite can take either one as its parameter.
struct PosixServiceEnv {
  posix::PosixServiceDispatcher dispatcher;
  // The signal goes to the process, not to one thread, and the kernel may hand it to whichever
  // thread leaves SIGTERM unblocked. In a thread that has not blocked it, the default action would
  // end the process before stop could be called.
  void RequestStop() { ::kill(::getpid(), SIGTERM); }  // what the service manager's stop is here
};

template <typename Env>
class PosixServiceDispatcherSignals : public ::testing::Test {};
using ServiceBackends = ::testing::Types<FakeServiceEnv, PosixServiceEnv>;
TYPED_TEST_SUITE(PosixServiceDispatcherSignals, ServiceBackends);

// Runs in a child process: the stop signal must not reach the test runner.
template <typename Env>
[[noreturn]] void RunServiceUntilStopped() {
  Env env;
  // Start below never returns in useful time, so this grace is what bounds Run: about 10 ms after
  // the stop it gives up waiting for start.
  env.dispatcher.SetStartGrace(std::chrono::milliseconds(10));
  std::atomic<bool> started{false};
  std::atomic<bool> stop_before_start{false};
  std::atomic<bool> stopped{false};
  // A new thread inherits the signal mask of the thread that creates it. A thread made inside
  // start therefore shows whether service code can create threads that would take SIGTERM away
  // from the dispatcher.
  std::atomic<bool> later_thread_blocks_term{false};
  const Status status = env.dispatcher.Run(
      "BrimClientCoreService",
      [&] {
        started = true;
        std::thread([&] {
          sigset_t mask;
          // With a null new set the call changes nothing and just copies the current mask out, so
          // the SIG_BLOCK argument has no effect.
          pthread_sigmask(SIG_BLOCK, nullptr, &mask);
          later_thread_blocks_term = sigismember(&mask, SIGTERM) == 1;
        }).join();
        // Comes after the join, so the mask has been recorded before the signal can end the run,
        // and after started is set, so the stop callback can judge the order.
        env.RequestStop();
        std::this_thread::sleep_for(3600s);  // the start task never ends by itself
      },
      [&] {
        // Records the order as seen from stop itself: if start had not yet run, started would
        // still be false here and the child would exit with 1.
        stop_before_start = !started;
        stopped = true;
      });
  const bool ok =
      status.ok() && started && stopped && !stop_before_start && later_thread_blocks_term;
  // Start's thread is still asleep and holds references to this function's locals, so returning
  // would destroy them under it. _Exit ends the process at once without running destructors or
  // exit handlers, and its code carries the verdict to the parent.
  std::_Exit(ok ? 0 : 1);
}

TYPED_TEST(PosixServiceDispatcherSignals, StartRunsThenStopRequestCallsStopAndReturns) {
  // In this style the child runs the test program afresh up to the death test rather than
  // continuing from a bare fork. That matters because the statement starts threads, and a fork
  // copies just the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if constexpr (std::is_same_v<TypeParam, FakeServiceEnv>) {
    // The fake's start task needs no mask; it is the stop path that matters here.
    EXPECT_EXIT(
        {
          fake::FakeServiceDispatcher dispatcher;
          dispatcher.SetStartGrace(10ms);
          std::atomic<bool> stopped{false};
          const Status status = dispatcher.Run(
              "BrimClientCoreService",
              [&] {
                // The stop is requested from within start, which then sleeps on. Run can return
                // only by leaving start behind, and the exit code confirms that with StopCalled
                // true and StartReturned false.
                dispatcher.TriggerStop();
                std::this_thread::sleep_for(3600s);
              },
              [&] { stopped = true; });
          std::_Exit(status.ok() && stopped && dispatcher.StopCalled() &&
                             !dispatcher.StartReturned() &&
                             dispatcher.ServiceName() == "BrimClientCoreService"
                         ? 0
                         : 1);
        },
        ::testing::ExitedWithCode(0), "");
  } else {
    // Exit code 0 also proves the signal was handled: a child killed by SIGTERM has no exit code,
    // so ExitedWithCode would not match.
    EXPECT_EXIT(RunServiceUntilStopped<TypeParam>(), ::testing::ExitedWithCode(0), "");
  }
}

TEST(PosixNetworkTest, ParsesResolverAndRouteFiles) {
  EXPECT_THAT(posix::ParseResolvConf(kHostResolvConf),
              ElementsAre("10.0.0.53", "fe80::1", "8.8.4.4"));
  EXPECT_THAT(posix::ParseResolvConf(""), ::testing::IsEmpty());
  using Gateway = std::pair<std::string, std::string>;
  EXPECT_THAT(posix::ParseRouteTable(kHostRoutes),
              ElementsAre(Gateway{"eth0", "192.168.1.1"}, Gateway{"wlan0", "10.0.0.1"}));
}

TEST(PosixNetworkTest, ParsesInterfaceCounters) {
  // As the kernel writes it; the long name touches its first number.
  const std::string table =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo:  123456     100    0    0    0     0          0         0   123456     100    0 "
      "   0    0     0       0          0\n"
      "  eth0: 987654321 5000    1    2    0     0          0        12 18446744073709551615 "
      "4000    0    0    0     0       0          0\n"
      "brimtun0123456:7 1 0 0 0 0 0 0 9 1 0 0 0 0 0 0\n";
  // Bytes received are the first number after the colon and bytes sent the ninth. For
  // "brimtun0123456:7 1 0 0 0 0 0 0 9 1 ..." that gives 7 and 9, so the name must be split at the
  // colon and not at white space.
  auto counters = posix::ParseNetDev(table);
  ASSERT_TRUE(counters.has_value());
  ASSERT_EQ(counters->size(), 3U);
  EXPECT_EQ((*counters)[0].name, "lo");
  EXPECT_EQ((*counters)[1].name, "eth0");
  EXPECT_EQ((*counters)[1].bytes_received, 987654321U);
  // This is 2^64 - 1, which a signed 64-bit number or a double could not hold exactly.
  EXPECT_EQ((*counters)[1].bytes_sent, 18446744073709551615U);  // the largest counter
  EXPECT_EQ((*counters)[2].name, "brimtun0123456");
  EXPECT_EQ((*counters)[2].bytes_received, 7U);
  EXPECT_EQ((*counters)[2].bytes_sent, 9U);
  // Not that table: the caller reads the interfaces one by one instead.
  for (const char* text : {"", "one line only\n", "Inter-|\n face |bytes\n  eth0: 1 2 3\n",
                           "Inter-|\n face |bytes\n  eth0 1 2 3 4 5 6 7 8 9\n"}) {
    // The rejected texts are an empty one, one with a single header line, a row with three numbers
    // and so no ninth, and a row without the colon after the name.
    SCOPED_TRACE(text);
    EXPECT_FALSE(posix::ParseNetDev(text).has_value());
  }
  // The real table names the same interfaces as sysfs read one by one (the fallback).
  posix::NetworkFiles one_by_one;
  // A path that does not exist takes the table away, so Counters has to use its fallback.
  one_by_one.proc_net_dev = "/nonexistent/net/dev";
  // Just the names are compared, since byte counts can move between the two reads. A failed read
  // gives an empty set; the check that from_table is not empty keeps two failures from passing as
  // equal.
  auto names = [](posix::NetworkFiles files) {
    auto read = posix::PosixNetworkInfo(std::move(files)).Counters();
    std::set<std::string> out;
    if (read.ok()) {
      for (const auto& counter : *read) out.insert(counter.name);
    }
    return out;
  };
  const auto from_table = names({});
  EXPECT_FALSE(from_table.empty());
  EXPECT_EQ(from_table, names(one_by_one));
}

// What is kept between reads follows the adapter map: a device mapped, remapped and forgotten,
// the folder made late and made again, each seen on the next read.
TEST(PosixNetworkTest, CountersOfFollowTheAdapterMap) {
  testing::TempDir dir;
  const std::string map = dir / "host/adapters";
  std::filesystem::create_directories(dir / "host");
  posix::NetworkFiles files;
  files.adapter_map = map;
  // One object serves every step, so whatever it keeps from an earlier read is still there when
  // the map changes.
  posix::PosixNetworkInfo network(files);
  // An unknown adapter is a successful read without a value, not an error; an error fails the test
  // in any step.
  auto found = [&network](const std::string& name) {
    auto read = network.CountersOf(name);
    EXPECT_TRUE(read.ok()) << read.message();
    return read.ok() && read->has_value();
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    // Which names must have counters after the change: the device name itself, then the two
    // adapter names. A mapped device answers to its adapter name and no longer to "lo".
    bool lo, test, other;
  };
  // "Remapped in place" changes a file's content but not the folder's list of names, so noticing
  // new or removed names is not enough. The last step uses the same path and content as an earlier
  // one after the folder was deleted between them.
  const std::vector<Step> steps = {
      {"no folder yet", [] {}, true, false, false},
      {"folder made", [&] { std::filesystem::create_directories(map); }, true, false, false},
      {"lo mapped", [&] { testing::WriteFile(map + "/lo", "Test Adapter\n"); }, false, true, false},
      {"remapped in place", [&] { testing::WriteFile(map + "/lo", "Other Adapter\n"); }, false,
       false, true},
      {"forgotten", [&] { std::filesystem::remove(map + "/lo"); }, true, false, false},
      {"folder gone", [&] { std::filesystem::remove_all(map); }, true, false, false},
      {"made again, mapped",
       [&] {
         std::filesystem::create_directories(map);
         testing::WriteFile(map + "/lo", "Test Adapter\n");
       },
       false, true, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // The second round repeats the questions with nothing changed, so an answer drawn from kept
    // state must equal the one given right after the change.
    for (int read = 0; read < 2; ++read) {
      EXPECT_EQ(found("lo"), step.lo);
      EXPECT_EQ(found("Test Adapter"), step.test);
      EXPECT_EQ(found("Other Adapter"), step.other);
    }
  }
}

// Readers at once while the map changes under them: every answer is lo's counters or none.
TEST(PosixNetworkTest, CountersOfReadAtOnceWhileTheMapChanges) {
  testing::TempDir dir;
  posix::NetworkFiles files;
  files.adapter_map = dir.path();
  posix::PosixNetworkInfo network(files);
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};
  std::atomic<int> seen{0};
  std::vector<std::thread> readers;
  readers.reserve(4);
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // Bounded twice: by the stop flag, and by 2000 reads in case the writer is slow.
      for (int n = 0; n < 2000 && !stop; ++n) {
        auto read = network.CountersOf("Test Adapter");
        if (!read.ok()) ++errors;
        if (read.ok() && read->has_value()) ++seen;
      }
    });
  }
  for (int n = 0; n < 200; ++n) {
    testing::WriteFile(dir / "lo", "Test Adapter\n");
    std::filesystem::remove(dir / "lo");
  }
  // The loop ends with the file removed, so it is written once more. After the joins nothing else
  // changes the map, and the final read must find the adapter.
  testing::WriteFile(dir / "lo", "Test Adapter\n");
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(errors, 0);
  auto last = network.CountersOf("Test Adapter");
  ASSERT_TRUE(last.ok()) << last.message();
  EXPECT_TRUE(last->has_value());
}

TEST(PosixDeviceTest, ReadsProcFiles) {
  TempDir proc;
  testing::WriteFile(proc / "stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
  std::vector<std::chrono::milliseconds> windows;
  // The callback stands in for the wait between the two samples. Rewriting the file there gives
  // the second sample known numbers without any real time passing.
  posix::PosixDeviceStats device(proc.path(), [&](std::chrono::milliseconds window) {
    windows.push_back(window);
    // 200 more jiffies, 100 of them idle or waiting: half busy.
    testing::WriteFile(proc / "stat", "cpu  150 0 150 900 0 0 0 0 0 0\n");
  });
  auto load = device.CpuLoad(400ms);
  ASSERT_TRUE(load.ok());
  // The first sample sums to 1000 jiffies and the second to 1200. Of the 200 between them the idle
  // column took 900 - 800 = 100, so the load is (200 - 100) / 200 = 50 percent.
  EXPECT_DOUBLE_EQ(*load, 50.0);
  EXPECT_EQ(windows, std::vector<std::chrono::milliseconds>{400ms});
  EXPECT_DOUBLE_EQ(*device.CpuLoad(1ms), 0.0);  // no time passed: no load, not a division by zero

  testing::WriteFile(
      proc / "cpuinfo",
      "processor\t: 0\nmodel name\t:   Intel(R) Xeon(R) CPU @ 2.20GHz  \n\nprocessor\t: 1\n"
      "model name\t: Other\n");
  // The first processor's name wins over the later "Other", and the blanks around it are trimmed.
  EXPECT_EQ(*device.CpuModel(), "Intel(R) Xeon(R) CPU @ 2.20GHz");
  testing::WriteFile(proc / "cpuinfo", "processor\t: 0\nBogoMIPS\t: 50.00\nHardware\t: BCM2835\n");
  // Without a "model name" line the "Hardware" line is used instead; with neither, as in the next
  // case, the answer is kNotFound.
  EXPECT_EQ(*device.CpuModel(), "BCM2835");
  testing::WriteFile(proc / "cpuinfo", "processor\t: 0\n");
  EXPECT_EQ(device.CpuModel().error().code, kNotFound);

  testing::WriteFile(
      proc / "meminfo",
      "MemTotal:        8000000 kB\nMemFree: 1000 kB\nMemAvailable:    2000000 kB\n");
  // The file counts in units of 1024 bytes. The product, 8192000000, does not fit in 32 bits,
  // hence the ull.
  EXPECT_EQ(device.Memory()->total_bytes, 8000000ull * 1024);
  EXPECT_EQ(device.Memory()->available_bytes, 2000000ull * 1024);
  testing::WriteFile(proc / "meminfo",
                     "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
  // Without a MemAvailable line the figure is estimated as free + buffers + cached: 100 + 50 + 250
  // = 400 kB.
  EXPECT_EQ(device.Memory()->available_bytes, 400ull * 1024);
  testing::WriteFile(proc / "meminfo", "garbage\n");
  EXPECT_FALSE(device.Memory().ok());
  std::filesystem::remove(proc / "stat");
  // The wait callback would write the file again, so a second sample could succeed; the missing
  // first one has to be enough for an error.
  EXPECT_FALSE(device.CpuLoad(1ms).ok());
}

}  // namespace
}  // namespace brim::platform
