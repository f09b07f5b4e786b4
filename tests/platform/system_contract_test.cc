// Contracts of system information, the service dispatcher, network information and device
// statistics, checked against the fakes and the Linux host; plus the host's file parsers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/fake/fake_host.h"
#include "platform/posix/posix_backends.h"
#include "tests/platform/temp_dir.h"

namespace brim::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::TempDir;

// ---- system information ----

struct FakeSystemEnv {
  fake::FakeSystemInfo info;
  void SetEnv(const std::string& name, const std::string& value) { info.SetEnv(name, value); }
};

struct PosixSystemEnv {
  TempDir root;
  posix::PosixSystemInfo info{root.path()};
  void SetEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
};

template <typename Env>
class SystemInfoContract : public ::testing::Test {
 protected:
  Env env_;
};
using SystemBackends = ::testing::Types<FakeSystemEnv, PosixSystemEnv>;
TYPED_TEST_SUITE(SystemInfoContract, SystemBackends);

TYPED_TEST(SystemInfoContract, DescribesTheMachineConsistently) {
  SystemInfo& info = this->env_.info;
  auto host = info.HostName();
  ASSERT_TRUE(host.ok());
  EXPECT_FALSE(host->empty());
  auto drive = info.SystemDrive();
  ASSERT_TRUE(drive.ok());
  EXPECT_FALSE(drive->empty());
  EXPECT_EQ(*info.SystemDrive(), *drive);
  EXPECT_FALSE(info.TempDir().empty());
  EXPECT_EQ(info.TempDir(), info.TempDir());
  EXPECT_GT(info.ProcessId(), 0);
  EXPECT_FALSE(info.ExecutableDir().empty());
  EXPECT_TRUE(info.WorkingDir().ok());
  EXPECT_TRUE(info.IsInteractiveSession().ok());
  const std::string separator = info.PathSeparator();
  EXPECT_TRUE(separator == "/" || separator == "\\") << separator;

  EXPECT_FALSE(info.GetEnv("BRIM_TEST_SURELY_UNSET_9c1").has_value());
  this->env_.SetEnv("BRIM_TEST_SET_9c1", "a value");
  EXPECT_EQ(info.GetEnv("BRIM_TEST_SET_9c1"), "a value");
}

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
  posix::PosixSystemInfo blocked(root / "file");
  EXPECT_FALSE(blocked.SystemDrive().ok());
}

TEST(PosixSystemInfoTest, HostRootComesFromTheEnvironment) {
  const char* saved = std::getenv("BRIM_HOST_ROOT");
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("BRIM_HOST_ROOT", "/srv/brim-root", 1);
  EXPECT_EQ(posix::DefaultHostRoot(), "/srv/brim-root");
  ::setenv("BRIM_HOST_ROOT", "", 1);
  EXPECT_EQ(posix::DefaultHostRoot(),
            (std::filesystem::temp_directory_path() / "brim-host").string());
  if (previous) {
    ::setenv("BRIM_HOST_ROOT", previous->c_str(), 1);
  } else {
    ::unsetenv("BRIM_HOST_ROOT");
  }
}

TEST(FakeSystemInfoTest, ReturnsWhatTheTestSetIncludingFailures) {
  fake::FakeSystemInfo info;
  info.SetSystemDrive(MakeError("Failed to get system drive"));
  info.SetHostName(MakeError("no host"));
  info.SetInteractive(true);
  EXPECT_EQ(info.SystemDrive().message(), "Failed to get system drive");
  EXPECT_FALSE(info.HostName().ok());
  EXPECT_TRUE(*info.IsInteractiveSession());
  info.SetSystemDrive(std::string("D:"));
  EXPECT_EQ(*info.SystemDrive(), "D:");
  EXPECT_EQ(info.SystemDriveCalls(), 2);
}

// ---- service dispatcher ----

struct FakeServiceEnv {
  fake::FakeServiceDispatcher dispatcher;
  void RequestStop() { dispatcher.TriggerStop(); }
};

struct PosixServiceEnv {
  posix::PosixServiceDispatcher dispatcher;
  void RequestStop() { ::kill(::getpid(), SIGTERM); }  // what the service manager's stop is here
};

template <typename Env>
class ServiceDispatcherContract : public ::testing::Test {};
using ServiceBackends = ::testing::Types<FakeServiceEnv, PosixServiceEnv>;
TYPED_TEST_SUITE(ServiceDispatcherContract, ServiceBackends);

// Runs in a child process: the stop signal must not reach the test runner.
template <typename Env>
[[noreturn]] void RunServiceUntilStopped() {
  Env env;
  std::atomic<bool> started{false};
  std::atomic<bool> stop_before_start{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> later_thread_blocks_term{false};
  const Status status = env.dispatcher.Run(
      "BrimClientCoreService",
      [&] {
        started = true;
        std::thread([&] {
          sigset_t mask;
          pthread_sigmask(SIG_BLOCK, nullptr, &mask);
          later_thread_blocks_term = sigismember(&mask, SIGTERM) == 1;
        }).join();
        env.RequestStop();
        std::this_thread::sleep_for(3600s);  // the start task never ends by itself
      },
      [&] {
        stop_before_start = !started;
        stopped = true;
      });
  const bool ok =
      status.ok() && started && stopped && !stop_before_start && later_thread_blocks_term;
  std::_Exit(ok ? 0 : 1);
}

TYPED_TEST(ServiceDispatcherContract, StartRunsThenStopRequestCallsStopAndReturns) {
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
    EXPECT_EXIT(RunServiceUntilStopped<TypeParam>(), ::testing::ExitedWithCode(0), "");
  }
}

TEST(FakeServiceDispatcherTest, WaitsForTheTestAndCanRefuseToRun) {
  fake::FakeServiceDispatcher dispatcher;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::thread service([&] {
    EXPECT_TRUE(dispatcher
                    .Run(
                        "svc", [&] { ++starts; }, [&] { ++stops; })
                    .ok());
  });
  ASSERT_TRUE(dispatcher.WaitUntilRunning(5s));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stops, 0);  // no stop until asked
  dispatcher.TriggerStop();
  service.join();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(dispatcher.StartReturned());

  fake::FakeServiceDispatcher refusing;
  refusing.SetRunFailure(
      MakeError("The service process could not connect to the service controller.", 1063));
  auto status = refusing.Run(
      "svc", [&] { ++starts; }, [&] { ++stops; });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, 1063);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(refusing.RunCalls(), 1);
}

// ---- network information ----

const char kResolvConf[] =
    "# generated\n"
    "search corp.example\n"
    "nameserver 10.0.0.53\n"
    "nameserver   fe80::1%eth0  \n"
    "nameserver 10.0.0.53\n"
    "nameserver not-an-address\n"
    ";nameserver 1.1.1.1\n"
    "nameserver 8.8.4.4\n";

const char kRoutes[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "eth1\t00000000\t0200000A\t0001\t0\t0\t600\t00000000\t0\t0\t0\n"
    "broken line\n";

struct FakeNetworkEnv {
  fake::FakeNetworkInfo network;
  FakeNetworkEnv() {
    NetAdapter loopback;
    loopback.name = "Loopback Pseudo-Interface 1";
    loopback.index = 1;
    loopback.up = true;
    loopback.loopback = true;
    loopback.ipv4 = {"127.0.0.1"};
    loopback.ipv4_masks = {"255.0.0.0"};
    NetAdapter ethernet;
    ethernet.name = "Ethernet";
    ethernet.description = "Intel(R) Ethernet Connection I219-V";
    ethernet.index = 12;
    ethernet.hardware_address = std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6);
    ethernet.up = true;
    ethernet.ipv4 = {"192.168.1.10"};
    ethernet.ipv4_masks = {"255.255.255.0"};
    ethernet.dns_servers = {"10.0.0.53", "fe80::1", "8.8.4.4"};
    ethernet.gateways = {"192.168.1.1"};
    network.SetAdapters({loopback, ethernet});
  }
  std::vector<std::string> ExpectedDns() const { return {"10.0.0.53", "fe80::1", "8.8.4.4"}; }
};

struct PosixNetworkEnv {
  TempDir dir;
  posix::PosixNetworkInfo network{[this] {
    testing::WriteFile(dir / "resolv.conf", kResolvConf);
    testing::WriteFile(dir / "route", kRoutes);
    return posix::NetworkFiles{"/sys/class/net", dir / "resolv.conf", dir / "route"};
  }()};
  std::vector<std::string> ExpectedDns() const { return {"10.0.0.53", "fe80::1", "8.8.4.4"}; }
};

template <typename Env>
class NetworkInfoContract : public ::testing::Test {
 protected:
  Env env_;
};
using NetworkBackends = ::testing::Types<FakeNetworkEnv, PosixNetworkEnv>;
TYPED_TEST_SUITE(NetworkInfoContract, NetworkBackends);

TYPED_TEST(NetworkInfoContract, AdaptersAreWellFormedAndDnsGoesToActiveAdapters) {
  auto adapters = this->env_.network.Adapters();
  ASSERT_TRUE(adapters.ok()) << adapters.message();
  ASSERT_FALSE(adapters->empty());
  bool saw_loopback = false;
  for (const auto& adapter : *adapters) {
    SCOPED_TRACE(adapter.name);
    EXPECT_FALSE(adapter.name.empty());
    EXPECT_GT(adapter.index, 0);
    EXPECT_EQ(adapter.ipv4.size(), adapter.ipv4_masks.size());
    EXPECT_TRUE(adapter.hardware_address.empty() || adapter.hardware_address.size() >= 6);
    saw_loopback = saw_loopback ||
                   (adapter.loopback && !adapter.ipv4.empty() && adapter.ipv4[0] == "127.0.0.1");
    const bool active = adapter.up && !adapter.loopback && !adapter.ipv4.empty();
    if (active) {
      EXPECT_EQ(adapter.dns_servers, this->env_.ExpectedDns());
    } else {
      EXPECT_TRUE(adapter.dns_servers.empty());
    }
    if (adapter.loopback) {
      EXPECT_TRUE(adapter.hardware_address.empty());
    }
  }
  EXPECT_TRUE(saw_loopback);
}

TEST(PosixNetworkTest, ParsesResolverAndRouteFiles) {
  EXPECT_THAT(posix::ParseResolvConf(kResolvConf), ElementsAre("10.0.0.53", "fe80::1", "8.8.4.4"));
  EXPECT_THAT(posix::ParseResolvConf(""), ::testing::IsEmpty());
  using Gateway = std::pair<std::string, std::string>;
  EXPECT_THAT(posix::ParseRouteTable(kRoutes),
              ElementsAre(Gateway{"eth0", "192.168.1.1"}, Gateway{"wlan0", "10.0.0.1"}));
}

TEST(FakeNetworkTest, FailsWhenTold) {
  fake::FakeNetworkInfo network;
  network.SetFailure(MakeError("getadaptersaddresses", 111));
  EXPECT_EQ(network.Adapters().error().code, 111);
  network.SetFailure(std::nullopt);
  EXPECT_TRUE(network.Adapters()->empty());
  EXPECT_EQ(network.Calls(), 2);
}

// ---- device statistics ----

struct FakeDeviceEnv {
  fake::FakeDeviceStats device;
};
struct PosixDeviceEnv {
  posix::PosixDeviceStats device;
};

template <typename Env>
class DeviceStatsContract : public ::testing::Test {
 protected:
  Env env_;
};
using DeviceBackends = ::testing::Types<FakeDeviceEnv, PosixDeviceEnv>;
TYPED_TEST_SUITE(DeviceStatsContract, DeviceBackends);

TYPED_TEST(DeviceStatsContract, ReportsPlausibleFigures) {
  DeviceStats& device = this->env_.device;
  auto load = device.CpuLoad(50ms);
  ASSERT_TRUE(load.ok()) << load.message();
  EXPECT_GE(*load, 0.0);
  EXPECT_LE(*load, 100.0);
  auto memory = device.Memory();
  ASSERT_TRUE(memory.ok());
  EXPECT_GT(memory->total_bytes, 0u);
  EXPECT_LE(memory->available_bytes, memory->total_bytes);
  auto bits = device.Bits();
  ASSERT_TRUE(bits.ok());
  EXPECT_TRUE(*bits == 32 || *bits == 64);
  auto model = device.CpuModel();
  if (model.ok()) {
    EXPECT_FALSE(model->empty());
    EXPECT_NE(model->front(), ' ');
    EXPECT_NE(model->back(), ' ');
  } else {
    EXPECT_EQ(model.error().code, kNotFound);
  }
}

TEST(PosixDeviceTest, ReadsProcFiles) {
  TempDir proc;
  testing::WriteFile(proc / "stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
  posix::PosixDeviceStats device(proc.path());
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    // 200 more jiffies, 100 of them idle or waiting: half busy.
    testing::WriteFile(proc / "stat", "cpu  150 0 150 900 0 0 0 0 0 0\n");
  });
  auto load = device.CpuLoad(400ms);
  later.join();
  ASSERT_TRUE(load.ok());
  EXPECT_DOUBLE_EQ(*load, 50.0);
  EXPECT_DOUBLE_EQ(*device.CpuLoad(1ms), 0.0);  // no time passed: no load, not a division by zero

  testing::WriteFile(
      proc / "cpuinfo",
      "processor\t: 0\nmodel name\t:   Intel(R) Xeon(R) CPU @ 2.20GHz  \n\nprocessor\t: 1\n"
      "model name\t: Other\n");
  EXPECT_EQ(*device.CpuModel(), "Intel(R) Xeon(R) CPU @ 2.20GHz");
  testing::WriteFile(proc / "cpuinfo", "processor\t: 0\nBogoMIPS\t: 50.00\nHardware\t: BCM2835\n");
  EXPECT_EQ(*device.CpuModel(), "BCM2835");
  testing::WriteFile(proc / "cpuinfo", "processor\t: 0\n");
  EXPECT_EQ(device.CpuModel().error().code, kNotFound);

  testing::WriteFile(
      proc / "meminfo",
      "MemTotal:        8000000 kB\nMemFree: 1000 kB\nMemAvailable:    2000000 kB\n");
  EXPECT_EQ(device.Memory()->total_bytes, 8000000ull * 1024);
  EXPECT_EQ(device.Memory()->available_bytes, 2000000ull * 1024);
  testing::WriteFile(proc / "meminfo",
                     "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
  EXPECT_EQ(device.Memory()->available_bytes, 400ull * 1024);
  testing::WriteFile(proc / "meminfo", "garbage\n");
  EXPECT_FALSE(device.Memory().ok());
  std::filesystem::remove(proc / "stat");
  EXPECT_FALSE(device.CpuLoad(1ms).ok());
}

TEST(FakeDeviceTest, RecordsWindowsAndReturnsWhatWasSet) {
  fake::FakeDeviceStats device;
  device.SetCpuLoad(MakeError("pdh failed"));
  device.SetBits(32);
  EXPECT_FALSE(device.CpuLoad(3000ms).ok());
  EXPECT_EQ(*device.Bits(), 32);
  EXPECT_THAT(device.CpuWindows(), ElementsAre(3000ms));
}

// ---- the bundle ----

TEST(FakeHostTest, InstallsEverySeamAndRestoresTheDefault) {
  Host& before = Current();
  {
    fake::FakeHost fakes;
    ScopedHost scoped(fakes.host());
    EXPECT_EQ(Current().registry, &fakes.registry);
    EXPECT_EQ(Current().process, &fakes.process);
    EXPECT_EQ(Current().system, &fakes.system);
    EXPECT_EQ(Current().service, &fakes.service);
    EXPECT_EQ(Current().network, &fakes.network);
    EXPECT_EQ(Current().device, &fakes.device);
    ASSERT_TRUE((*Current().registry->CreateKey("SOFTWARE\\X"))->SetString("V", "fake").ok());
    EXPECT_EQ(fakes.registry.Value("SOFTWARE\\X", "V")->text, "fake");
  }
  EXPECT_EQ(Current().registry, before.registry);
  EXPECT_NE(Current().registry, nullptr);
  EXPECT_NE(Current().device, nullptr);
}

}  // namespace
}  // namespace brim::platform
