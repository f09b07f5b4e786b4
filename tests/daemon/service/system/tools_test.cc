// The routing table and the byte counters through the fake process runner and network seam:
// the commands exactly as run, and the reader chosen for each Windows version and width.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/lib/machineid/machineid.h"
#include "daemon/service/common/utils/encoding.h"
#include "daemon/service/system/system.h"
#include "platform/fake/fake_host.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"

namespace brim::system {
namespace {

std::string Fixture(const std::string& name) {
  const std::string path = std::string(BRIM_FIXTURE_DIR) + "/windows/" + name;
  EXPECT_TRUE(std::ifstream(path)) << name;
  return testsupport::ReadFileText(path);
}

platform::ProcessOutput Output(std::string out, int exit_code = 0) {
  platform::ProcessOutput output;
  output.exit_code = exit_code;
  output.out = std::move(out);
  return output;
}

platform::Command Cmd(std::string tail) {
  platform::Command command;
  command.program = "cmd.exe";
  command.args = {"/c"};
  command.raw_tail = std::move(tail);
  return command;
}

class ToolsTest : public ::testing::Test {
 protected:
  void SetWindows(const std::string& product, int bits) {
    auto key = fakes_.registry.CreateKey(std::string(machineid::kCurrentVersionKey));
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE((*key)->SetString("ProductName", product).ok());
    ASSERT_TRUE((*key)->SetString("CurrentBuildNumber", "19045").ok());
    fakes_.device.SetBits(bits);
  }

  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_{fakes_.host()};
};

TEST_F(ToolsTest, RouteTablesFromRoutePrint) {
  // No route program, or no output: no routes.
  EXPECT_TRUE(GetRouteTables().empty());
  fakes_.process.SetOutput("route", {"print"}, Output(Fixture("route/win10_print.txt")));
  auto routes = GetRouteTables();
  ASSERT_EQ(routes.size(), 5u);
  EXPECT_EQ(routes[0].Destination, "0.0.0.0");
  EXPECT_EQ(routes[0].Gateway, "192.168.1.1");
  EXPECT_EQ(routes[2].Gateway, "OnLink");
  const auto commands = fakes_.process.CommandsFor("route");
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back().args, std::vector<std::string>{"print"});
  EXPECT_FALSE(commands.back().raw_tail.has_value());
  EXPECT_TRUE(commands.back().timeout.has_value());
}

TEST_F(ToolsTest, PowerShellCommandIsExact) {
  EXPECT_EQ(kNicStatsCommand.size(), 125u);
  fakes_.process.SetOutput(Cmd(std::string(kNicStatsCommand)),
                           Output(Fixture("powershell/win10_adapter_statistics_list.json")));
  auto counter = GetWindows_32NetAdapterOctets("Tarnwick ZTNA Client Adapter");
  ASSERT_TRUE(counter.ok()) << counter.message();
  EXPECT_EQ(counter->Name, "Tarnwick ZTNA Client Adapter");
  EXPECT_EQ(counter->ByteIn, 4096u);
  EXPECT_EQ(counter->ByteOut, 2048u);
  const auto commands = fakes_.process.CommandsFor("cmd.exe");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].args, std::vector<std::string>{"/c"});
  EXPECT_EQ(commands[0].raw_tail, std::string(kNicStatsCommand));
  EXPECT_TRUE(commands[0].hidden);
}

TEST_F(ToolsTest, PowerShellStatisticsCases) {
  struct Case {
    const char* name;
    Result<platform::ProcessOutput> output;
    const char* adapter;
    std::optional<std::pair<uint64_t, uint64_t>> want;
    const char* error;  // start of the error text
  };
  const Case cases[] = {
      {"single object", Output(Fixture("powershell/win10_adapter_statistics_single.json")),
       "Ethernet", std::make_pair(UINT64_MAX, uint64_t{0}), ""},
      {"name must match exactly", Output(Fixture("powershell/win10_adapter_statistics_list.json")),
       "ethernet", std::nullopt,
       "get adapter io failed: cannot find the adapter by given name ethernet"},
      {"malformed JSON", Output("[{\"Name\": \"Ethernet\", "), "Ethernet", std::nullopt, "json: "},
      {"command fails", Output("", 1), "Ethernet", std::nullopt, "exit status 1"},
      {"cmd.exe cannot start", MakeError("CreateProcess: 2", kNotFound), "Ethernet", std::nullopt,
       "CreateProcess: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeHost fakes;
    platform::ScopedHost scoped(fakes.host());
    if (c.output) {
      fakes.process.SetOutput(Cmd(std::string(kNicStatsCommand)), *c.output);
    } else {
      fakes.process.SetFailure("cmd.exe", c.output.error());
    }
    auto counter = GetWindows_32NetAdapterOctets(c.adapter);
    if (c.want) {
      ASSERT_TRUE(counter.ok()) << counter.message();
      EXPECT_EQ(counter->ByteIn, c.want->first);
      EXPECT_EQ(counter->ByteOut, c.want->second);
    } else {
      ASSERT_FALSE(counter.ok());
      EXPECT_EQ(counter.message().rfind(c.error, 0), 0u) << counter.message();
    }
  }
}

TEST_F(ToolsTest, PowerShellAdapterNamesInGb18030) {
  auto name = utils::Utf8ToGbk("以太网");
  ASSERT_TRUE(name.ok());
  fakes_.process.SetOutputEncoding(platform::TextEncoding::kGb18030);
  fakes_.process.SetOutput(
      Cmd(std::string(kNicStatsCommand)),
      Output("{\"Name\": \"" + *name + "\", \"ReceivedBytes\": 7, \"SentBytes\": 8}"));
  auto counter = GetWindows_32NetAdapterOctets("以太网");
  ASSERT_TRUE(counter.ok()) << counter.message();
  EXPECT_EQ(counter->ByteIn, 7u);
}

TEST_F(ToolsTest, Windows7WmicSumsBothCounters) {
  fakes_.process.SetOutput(Cmd(std::string(kWmicPerfCommand) + "BytesReceivedPersec"),
                           Output(Fixture("wmic/win7_bytes_received.txt")));
  fakes_.process.SetOutput(Cmd(std::string(kWmicPerfCommand) + "BytesSentPersec"),
                           Output("BytesSentPersec  \r\r\n10  \r\r\n20  \r\r\n", 0));
  auto counter = GetWindows7_32NetAdapterOctets("whatever");
  ASSERT_TRUE(counter.ok());
  EXPECT_EQ(counter->Name, "whatever");
  EXPECT_EQ(counter->ByteIn, 1234567u + 89012u);
  EXPECT_EQ(counter->ByteOut, 30u);
  // Errors are ignored: no wmic gives zeros, not a failure.
  fakes_.process.SetFailure("cmd.exe", MakeError("CreateProcess: 2", kNotFound));
  EXPECT_EQ(_wmic_perfdata_tcpip("BytesSentPersec"), 0u);
  EXPECT_TRUE(GetWindows7_32NetAdapterOctets("x").ok());
}

TEST_F(ToolsTest, Windows64CountersFromTheInterfaceList) {
  platform::NetAdapter ethernet;
  ethernet.name = "Ethernet";
  ethernet.bytes_received = 111;
  ethernet.bytes_sent = 222;
  fakes_.network.SetAdapters({ethernet});
  auto counter = GetWindows_64NetAdapterOctets("Ethernet");
  ASSERT_TRUE(counter.ok());
  EXPECT_EQ(counter->ByteIn, 111u);
  EXPECT_EQ(counter->ByteOut, 222u);
  auto missing = GetWindows_64NetAdapterOctets("Tarnwick ZTNA Client Adapter");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(),
            "get adapter io failed: cannot find the adapter by given name Tarnwick ZTNA Client "
            "Adapter");
}

// Callers at once share the PowerShell runs: one is under way at a time, and each caller gets
// the statistics of a run that started after it came.
TEST_F(ToolsTest, CallsAtOnceShareOnePowerShellRunStartedAfterThem) {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  int runs = 0;
  int running = 0;
  int most_running = 0;
  fakes_.process.SetHandler([&](const platform::Command&) -> Result<platform::ProcessOutput> {
    std::unique_lock lock(mutex);
    const int run = ++runs;
    most_running = std::max(most_running, ++running);
    // The first run holds until every other caller waits behind it.
    opened.wait(lock, [&] { return open || run > 1; });
    --running;
    return Output("{\"Name\": \"Ethernet\", \"ReceivedBytes\": " + std::to_string(run) +
                  ", \"SentBytes\": 0}");
  });
  OctetsRuns shared;
  constexpr int kLate = 7;
  uint64_t first = 0;
  std::vector<uint64_t> late(kLate, 0);
  std::thread early([&] { first = GetWindows_32NetAdapterOctets("Ethernet", &shared)->ByteIn; });
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lock(mutex);
    return runs == 1;
  }));
  std::vector<std::thread> callers;
  callers.reserve(kLate);
  for (int i = 0; i < kLate; ++i) {
    callers.emplace_back(
        [&, i] { late[i] = GetWindows_32NetAdapterOctets("Ethernet", &shared)->ByteIn; });
  }
  // Opened either way, so a failure ends the callers rather than the test.
  const bool all_waiting = testsupport::Eventually(
      [&] { return shared.nic_stats.Waiting() == static_cast<size_t>(kLate); });
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
  early.join();
  for (auto& caller : callers) caller.join();
  EXPECT_TRUE(all_waiting);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(late, std::vector<uint64_t>(kLate, 2));  // not the run that began before them
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(most_running, 1);
  // Alone, a caller starts a run of its own; without sharing every call runs one.
  EXPECT_EQ(GetWindows_32NetAdapterOctets("Ethernet", &shared)->ByteIn, 3u);
  EXPECT_EQ(GetWindows_32NetAdapterOctets("Ethernet")->ByteIn, 4u);
}

TEST_F(ToolsTest, AdapterIOChoosesTheReaderForThisWindows) {
  platform::NetAdapter ethernet;
  ethernet.name = "Ethernet";
  ethernet.bytes_received = 5;
  fakes_.network.SetAdapters({ethernet});
  fakes_.process.SetHandler(
      [](const platform::Command& command) -> Result<platform::ProcessOutput> {
        if (command.raw_tail && command.raw_tail->find("wmic") == 0) return Output("Bytes\n9\n");
        return Output("{\"Name\": \"Ethernet\", \"ReceivedBytes\": 6, \"SentBytes\": 0}");
      });
  struct Case {
    const char* product;
    int bits;
    uint64_t byte_in;
  };
  const Case cases[] = {
      {"Windows 7 Professional", 32, 9},  // wmic sums
      {"Windows 10 Pro", 32, 6},          // PowerShell
      {"Windows 7 Professional", 64, 5},  // interface counters
      {"Windows 10 Pro", 64, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.product) + " " + std::to_string(c.bits));
    SetWindows(c.product, c.bits);
    auto counter = GetNetAdapterIO("Ethernet");
    ASSERT_TRUE(counter.ok()) << counter.message();
    EXPECT_EQ(counter->ByteIn, c.byte_in);
  }
}

}  // namespace
}  // namespace brim::system
