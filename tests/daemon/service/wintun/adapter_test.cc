#include "daemon/service/wintun/adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/service/state/state.h"
#include "platform/fake/fake_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_pki.h"

namespace brim::wintun {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces any earlier content. Binary mode keeps the bytes as
// given, so copies can be compared exactly.
void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that cannot be opened reads as an empty string, so a missing copy shows up as a failed
// comparison and not as an exception.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A resource folder as the product ships it, a system drive with its system folder and a working
// directory, all under a fresh folder, reached through the fake host.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("wintun");
    resource_ = dir_ + "/res";
    system32_ = dir_ + "/C:/windows/system32";
    work_ = dir_ + "/work";
    WriteText(resource_ + "/driver/wintun.dll", "WINTUN-1");
    WriteText(resource_ + "/cli/vcruntime140.dll", "VCRUNTIME-SHIPPED");
    fs::create_directories(system32_);
    fs::create_directories(work_);
    // The expected paths below are written with forward slashes, so the code under test has to
    // join with the same separator.
    fakes_.system.SetPathSeparator("/");
    fakes_.system.SetWorkingDir(work_);
    // Both settings belong to the whole process; TearDown puts them back for the tests that
    // follow.
    saved_resource_ = state::ResourceDir.Get();
    saved_drive_ = state::SystemDrive.Get();
    state::ResourceDir.Set(resource_);
    state::SystemDrive.Set(dir_ + "/C:");
  }
  void TearDown() override {
    state::ResourceDir.Set(saved_resource_);
    state::SystemDrive.Set(saved_drive_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Tapctl() const { return resource_ + "/driver/tapctl.exe"; }

  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_{fakes_.host()};
  Adapter adapter_{fakes_.host()};
  std::string dir_, resource_, system32_, work_;
  std::string saved_resource_, saved_drive_;
};

TEST_F(AdapterTest, CreateRunsNoCommandWhenTheAdapterExists) {
  testsupport::LogCapture log;
  platform::NetAdapter ours;
  ours.name = std::string(kAdapterName);
  platform::NetAdapter other;
  other.name = "Ethernet";
  fakes_.network.SetAdapters({other, ours});

  adapter_.CreateBrimTun();

  EXPECT_TRUE(fakes_.process.Commands().empty());
  EXPECT_EQ(log.Count("[INFO] [create wintun]: Creating tun device ~\n"), 1u);
  EXPECT_EQ(log.Count("[INFO] [create wintun]: Tarnwick Wintun adapter is already exist, return\n"),
            1u);
  // One look-up by name, not the whole adapter list.
  EXPECT_EQ(fakes_.network.ExistsCalls(), 1);
  EXPECT_EQ(fakes_.network.Calls(), 0);

  // A look-up that fails counts as no adapter: tapctl runs and tells.
  fakes_.network.SetFailure(Error{"netlink: no buffer space", 105});
  adapter_.CreateBrimTun();
  ASSERT_EQ(fakes_.process.Commands().size(), 1u);
  EXPECT_EQ(fakes_.process.Commands()[0].args[0], "create");
}

TEST_F(AdapterTest, CreateAndDeleteRunTapctlByItsFullPath) {
  testsupport::LogCapture log;
  platform::NetAdapter similar;
  similar.name = "Tarnwick ZTNA Client Adapter #2";
  fakes_.network.SetAdapters({similar});
  fakes_.process.SetProgramOutput(Tapctl(), {0, "done\n", "", false});

  adapter_.CreateBrimTun();
  adapter_.DeleteBrimTun();  // no check whether the adapter exists

  const auto commands = fakes_.process.Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].program, Tapctl());
  EXPECT_EQ(commands[0].args,
            (std::vector<std::string>{"create", "--name", "Tarnwick ZTNA Client Adapter", "--hwid",
                                      "wintun"}));
  EXPECT_FALSE(commands[0].raw_tail.has_value());
  EXPECT_EQ(commands[1].program, Tapctl());
  EXPECT_EQ(commands[1].args, (std::vector<std::string>{"delete", "Tarnwick ZTNA Client Adapter"}));
  EXPECT_EQ(log.Count("[INFO] [delete wintun]: Delete tun device ~\n"), 1u);
  EXPECT_FALSE(log.Contains("[ERRO]"));
}

TEST_F(AdapterTest, FailuresAreLoggedWithTheToolsOutput) {
  struct Case {
    std::string name;
    std::optional<Error> run_error;
    platform::ProcessOutput output;
    std::string error_text;
    std::string output_line;
  };
  const std::vector<Case> cases = {
      {"exit status with output",
       std::nullopt,
       {1, "tapctl: adapter not found\n", "", false},
       "exit status 1",
       "Tun adapter creating output: tapctl: adapter not found\n"},
      {"exit status, silent",
       std::nullopt,
       {2, "", "complaint on stderr", false},
       "exit status 2",
       "Tun adapter creating output is empty"},
      {"not started",
       Error{"program not found: tapctl.exe", kNotFound},
       {},
       "program not found: tapctl.exe",
       "Tun adapter creating output is empty"},
  };
  for (const Case& c : cases) {
    for (const std::string step : {"create", "delete"}) {
      SCOPED_TRACE(c.name + " / " + step);
      platform::fake::FakeHost fakes;
      fakes.system.SetPathSeparator("/");
      platform::ScopedHost scoped(fakes.host());
      if (c.run_error) {
        fakes.process.SetFailure(Tapctl(), *c.run_error);
      } else {
        fakes.process.SetProgramOutput(Tapctl(), c.output);
      }
      testsupport::LogCapture log;
      Adapter adapter(fakes.host());
      step == "create" ? adapter.CreateBrimTun() : adapter.DeleteBrimTun();

      const std::string prefix = "[ERRO] [" + step + " wintun]: ";
      EXPECT_EQ(log.Count(prefix + "error occur when executing command: " + c.error_text + "\n"),
                1u)
          << log.Text();
      EXPECT_EQ(log.Count(prefix + c.output_line + "\n"), 1u) << log.Text();
      EXPECT_EQ(log.Count("[ERRO]"), 2u);
      EXPECT_EQ(fakes.process.CommandsFor(Tapctl()).size(), 1u);
    }
  }
}

TEST_F(AdapterTest, WithoutAResourceDirectoryTapctlIsLookedForRelatively) {
  state::ResourceDir.Set("");
  testsupport::LogCapture log;
  adapter_.DeleteBrimTun();
  const auto commands = fakes_.process.Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].program, "driver/tapctl.exe");
  EXPECT_TRUE(log.Contains("[ERRO] [delete wintun]: error occur when executing command: "));
}

TEST_F(AdapterTest, CreateAndDeleteNeverOverlap) {
  testsupport::LogCapture log(logger::Level::kWarn);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  fakes_.process.SetHandler([&](const platform::Command&) -> Result<platform::ProcessOutput> {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    --inside;
    return platform::ProcessOutput{0, "", "", false};
  });
  {
    std::jthread creator([this] {
      for (int i = 0; i < 100; ++i) adapter_.CreateBrimTun();
    });
    std::jthread deleter([this] {
      for (int i = 0; i < 100; ++i) adapter_.DeleteBrimTun();
    });
  }
  EXPECT_EQ(fakes_.process.Commands().size(), 200u);
  EXPECT_EQ(most.load(), 1);
  EXPECT_FALSE(log.Contains("[ERRO]"));
}

TEST_F(AdapterTest, InstallCopiesTheRuntimeFilesAndInstallsOnce) {
  testsupport::LogCapture log;
  adapter_.InstallWinTunDriver();

  EXPECT_TRUE(adapter_.DriverInstalled());
  EXPECT_EQ(ReadText(system32_ + "/vcruntime140.dll"), "VCRUNTIME-SHIPPED");
  EXPECT_EQ(ReadText(work_ + "/wintun.dll"), "WINTUN-1");
  const auto installs = fakes_.wintun.Installs();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].dll_path, work_ + "/wintun.dll");
  EXPECT_EQ(installs[0].adapter_name, "Wintun Driver Adapter");
  const std::string text = log.Text();
  const auto started = text.find("[INFO] [wintun driver install] Process driver install ~\n");
  const auto complete =
      text.find("[INFO] [wintun driver install] Wintun driver install process complete\n");
  ASSERT_NE(started, std::string::npos) << text;
  ASSERT_NE(complete, std::string::npos) << text;
  EXPECT_LT(started, complete);

  // A later run copies nothing and installs nothing.
  WriteText(resource_ + "/driver/wintun.dll", "WINTUN-2");
  fs::remove(system32_ + "/vcruntime140.dll");
  adapter_.InstallWinTunDriver();
  EXPECT_EQ(fakes_.wintun.Installs().size(), 1u);
  EXPECT_EQ(ReadText(work_ + "/wintun.dll"), "WINTUN-1");
  EXPECT_FALSE(fs::exists(system32_ + "/vcruntime140.dll"));
  EXPECT_EQ(log.Count("Process driver install ~"), 1u);
}

TEST_F(AdapterTest, ARuntimeAlreadyInTheSystemFolderIsKept) {
  WriteText(system32_ + "/vcruntime140.dll", "VCRUNTIME-OF-THE-SYSTEM");
  adapter_.copyVCRuntime();
  EXPECT_EQ(ReadText(system32_ + "/vcruntime140.dll"), "VCRUNTIME-OF-THE-SYSTEM");
}

TEST_F(AdapterTest, TheWintunLibraryIsRenewedOnEveryCopy) {
  WriteText(work_ + "/wintun.dll", "OLD-AND-LONGER-THAN-THE-NEW-ONE");
  adapter_.copyWintunDll();
  EXPECT_EQ(ReadText(work_ + "/wintun.dll"), "WINTUN-1");
}

TEST_F(AdapterTest, CopyFailuresArePrintedAndTheInstallationGoesOn) {
  fs::remove(resource_ + "/driver/wintun.dll");
  fs::remove_all(dir_ + "/C:/windows");  // the copy of the runtime cannot be created
  testsupport::LogCapture log;
  ::testing::internal::CaptureStdout();
  adapter_.InstallWinTunDriver();
  const std::string printed = ::testing::internal::GetCapturedStdout();

  const std::string target = system32_ + "/vcruntime140.dll";
  EXPECT_NE(printed.find("Error creating " + target + "\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find(resource_ + "/driver/wintun.dll"), std::string::npos) << printed;
  EXPECT_FALSE(log.Contains("Error creating"));
  // The library is still asked, and fails without its file.
  EXPECT_EQ(fakes_.wintun.Installs().size(), 1u);
  EXPECT_FALSE(adapter_.DriverInstalled());
  EXPECT_TRUE(
      log.Contains("[INFO] [wintun driver install] Error occur where install driver: "
                   "cannot load " +
                   work_ + "/wintun.dll"))
      << log.Text();
}

TEST_F(AdapterTest, AFailedInstallationIsTriedAgainNextTime) {
  testsupport::LogCapture log;
  fakes_.wintun.SetFailure(Error{"WintunCreateAdapter Wintun Driver Adapter: Access is denied."});
  adapter_.InstallWinTunDriver();
  EXPECT_FALSE(adapter_.DriverInstalled());
  EXPECT_EQ(log.Count("[INFO] [wintun driver install] Error occur where install driver: "
                      "WintunCreateAdapter Wintun Driver Adapter: Access is denied.\n"),
            1u)
      << log.Text();
  EXPECT_FALSE(log.Contains("install process complete"));

  fakes_.wintun.SetFailure(std::nullopt);
  WriteText(resource_ + "/driver/wintun.dll", "WINTUN-2");
  adapter_.InstallWinTunDriver();
  EXPECT_TRUE(adapter_.DriverInstalled());
  EXPECT_EQ(fakes_.wintun.Installs().size(), 2u);
  EXPECT_EQ(ReadText(work_ + "/wintun.dll"), "WINTUN-2");
  EXPECT_EQ(log.Count("Wintun driver install process complete"), 1u);
}

TEST_F(AdapterTest, OverlappingRunsInstallOnce) {
  fakes_.wintun.Hold();
  std::jthread first([&] { adapter_.InstallWinTunDriver(); });
  ASSERT_TRUE(fakes_.wintun.WaitForInside(1, 5000));
  std::jthread second([&] { adapter_.InstallWinTunDriver(); });
  // The second run must not reach the library while the first is inside it.
  EXPECT_FALSE(fakes_.wintun.WaitForInside(2, 200));
  fakes_.wintun.Release();
  first.join();
  second.join();
  EXPECT_TRUE(adapter_.DriverInstalled());
  EXPECT_EQ(fakes_.wintun.Installs().size(), 1u);
  EXPECT_EQ(fakes_.wintun.MaxInside(), 1);
}

// The first resource-directory setting installs, later ones do nothing.
TEST_F(AdapterTest, InitWindowsNetAdapterInstallsOnce) {
  testsupport::LogCapture log;
  adapter_.InitWindowsNetAdapter();
  EXPECT_EQ(fakes_.wintun.Installs().size(), 1u);
  EXPECT_TRUE(fakes_.wintun.DriverInstalled());
  fs::remove(work_ + "/wintun.dll");
  adapter_.InitWindowsNetAdapter();
  EXPECT_EQ(fakes_.wintun.Installs().size(), 1u);
  EXPECT_FALSE(fs::exists(work_ + "/wintun.dll"));
  EXPECT_EQ(log.Count("Process driver install ~"), 1u);
}

}  // namespace
}  // namespace brim::wintun
