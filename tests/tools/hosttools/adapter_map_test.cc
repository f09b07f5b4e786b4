// The adapter name -> TUN device mapping in the host root, and the network backend reading it.
#include "tools/hosttools/adapter_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "platform/posix/posix_backends.h"

namespace brim::hosttools {
namespace {

namespace fs = std::filesystem;

class AdapterMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brim-adapters-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = AdapterMapDir(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root_, dir_;
  const std::string adapter_ = "Tarnwick ZTNA Client Adapter";
};

TEST_F(AdapterMapTest, RecordsFindsAndForgets) {
  EXPECT_FALSE(FindDevice(dir_, adapter_));  // no folder yet
  ASSERT_TRUE(RecordAdapter(dir_, "brimtun0", adapter_).ok());
  ASSERT_TRUE(RecordAdapter(dir_, "brimtun1", "Other Adapter").ok());
  EXPECT_EQ(FindDevice(dir_, adapter_), "brimtun0");
  EXPECT_EQ(FindDevice(dir_, "Other Adapter"), "brimtun1");
  EXPECT_FALSE(FindDevice(dir_, "Tarnwick"));                              // whole names only
  EXPECT_EQ(Files(), (std::vector<std::string>{"brimtun0", "brimtun1"}));  // no temp file left

  ASSERT_TRUE(ForgetDevice(dir_, "brimtun0").ok());
  EXPECT_FALSE(FindDevice(dir_, adapter_));
  EXPECT_TRUE(ForgetDevice(dir_, "brimtun0").ok());  // absent is fine
}

TEST_F(AdapterMapTest, RefusesNamesThatCouldLeaveTheFolderOrBreakTheFile) {
  for (const std::string device :
       {"", "../evil", "a/b", ".hidden", "-x", "UPPER", "sixteen-chars-xx", "with space"}) {
    SCOPED_TRACE(device);
    EXPECT_FALSE(IsDeviceName(device));
    EXPECT_FALSE(RecordAdapter(dir_, device, adapter_).ok());
    EXPECT_FALSE(ForgetDevice(dir_, device).ok());
  }
  for (const std::string& name : {std::string(), std::string("two\nlines"), std::string(256, 'a'),
                                  std::string("tab\there")}) {
    EXPECT_FALSE(RecordAdapter(dir_, "brimtun0", name).ok());
  }
  EXPECT_FALSE(fs::exists(root_ + "/evil"));
  // A stray file with a name no device can have is not taken for one.
  fs::create_directories(dir_);
  std::ofstream(dir_ + "/.brimtun9.123") << adapter_ << "\n";
  EXPECT_FALSE(FindDevice(dir_, adapter_));
}

TEST_F(AdapterMapTest, PicksTheFirstFreeDeviceName) {
  EXPECT_EQ(NextDeviceName([](const std::string&) { return false; }), "brimtun0");
  EXPECT_EQ(NextDeviceName([](const std::string& n) { return n != "brimtun3"; }), "brimtun3");
  EXPECT_EQ(NextDeviceName([](const std::string&) { return true; }), "");
}

// The network backend reports a mapped interface under the adapter's name; "lo" stands in for a
// TUN device here, since it exists in every namespace.
TEST_F(AdapterMapTest, NetworkBackendReportsTheAdapterName) {
  ASSERT_TRUE(RecordAdapter(dir_, "lo", adapter_).ok());
  ASSERT_TRUE(RecordAdapter(dir_, "brimtun7", "Gone Adapter").ok());  // no such interface
  platform::posix::NetworkFiles files;
  files.adapter_map = dir_;
  platform::posix::PosixNetworkInfo network(files);
  auto adapters = network.Adapters();
  ASSERT_TRUE(adapters.ok()) << adapters.message();
  auto named = [&adapters](const std::string& name) {
    return std::find_if(adapters->begin(), adapters->end(),
                        [&name](const auto& a) { return a.name == name; });
  };
  ASSERT_NE(named(adapter_), adapters->end());
  EXPECT_TRUE(named(adapter_)->loopback);
  // Described as Windows describes the tunnel adapter, so the system types it "Tun".
  EXPECT_EQ(named(adapter_)->description, "Wintun Userspace Tunnel");
  EXPECT_EQ(named("lo"), adapters->end());
  EXPECT_EQ(named("Gone Adapter"), adapters->end());
  // The look-up by name answers as the list does.
  for (const auto& [name, listed] : std::vector<std::pair<std::string, bool>>{
           {adapter_, true}, {"lo", false}, {"Gone Adapter", false}, {"brimtun7", false}}) {
    SCOPED_TRACE(name);
    auto exists = network.AdapterExists(name);
    ASSERT_TRUE(exists.ok()) << exists.message();
    EXPECT_EQ(*exists, listed);
  }
  ASSERT_TRUE(ForgetDevice(dir_, "lo").ok());
  EXPECT_FALSE(network.AdapterExists(adapter_).value());
  EXPECT_TRUE(network.AdapterExists("lo").value());
}

}  // namespace
}  // namespace brim::hosttools
