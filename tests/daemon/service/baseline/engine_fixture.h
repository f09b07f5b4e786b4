// A fake host whose command interpreter answers scripts from a table and records them in order
// (with the time limit each was given), and check options that take the device to be 64-bit
// Windows 10 unless a test says otherwise.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/lib/machineid/machineid.h"
#include "daemon/service/baseline/engine.h"
#include "daemon/service/baseline/rule_store.h"
#include "platform/fake/fake_host.h"

namespace brim::baseline {

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() : scoped_(fakes_.host()) {
    SetDevice("10", "64");
    fakes_.process.SetHandler(
        [this](const platform::Command& cmd) -> Result<platform::ProcessOutput> {
          std::lock_guard lock(mutex_);
          if (cmd.args != std::vector<std::string>{"/c"} || !cmd.raw_tail) {
            return MakeError("unexpected command");
          }
          scripts_.push_back(*cmd.raw_tail);
          timeouts_.push_back(cmd.timeout);
          auto it = answers_.find(*cmd.raw_tail);
          if (it == answers_.end()) return platform::ProcessOutput{1, "", "not recognised", false};
          return it->second;
        });
  }

  void SetDevice(const std::string& version, const std::string& arch) {
    options_.matches = [version, arch](const std::string& token) {
      return machineid::MatchOperatingSystemWith(token, version, arch);
    };
  }
  void Answer(const std::string& script, std::string out, int exit_code = 0) {
    std::lock_guard lock(mutex_);
    answers_[script] = platform::ProcessOutput{exit_code, std::move(out), "", false};
  }
  void AnswerRaw(const std::string& script, platform::ProcessOutput output) {
    std::lock_guard lock(mutex_);
    answers_[script] = std::move(output);
  }
  std::vector<std::string> Scripts() {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  // The time limit of each script run, in order.
  std::vector<std::optional<std::chrono::milliseconds>> Timeouts() {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }
  void ClearScripts() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
    timeouts_.clear();
  }

  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_;
  // The rules and patterns of this test's own.
  Engine engine_;
  CheckOptions options_ = engine_.Options();

 private:
  std::mutex mutex_;
  std::map<std::string, platform::ProcessOutput> answers_;
  std::vector<std::string> scripts_;
  std::vector<std::optional<std::chrono::milliseconds>> timeouts_;
};

}  // namespace brim::baseline
