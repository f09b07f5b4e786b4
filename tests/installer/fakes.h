// Test doubles for the installer: a process runner that records every command and answers from a
// script, and a registry holding the product name.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"

namespace brim::installer::testing {

// One scripted outcome, stored by On() and turned by Run() into either an error or a process
// output. Left at its defaults it means a program that started, exited with 0 and printed nothing.
struct Answer {
  int exit_code = 0;
  std::string out{};
  std::string err{};
  std::string start_error{};  // non-empty: the program could not be started
};

// Run() is the one method that records and consults the script. StartDetached() and Start() return
// an error and leave no trace in calls(), so a test cannot see those attempts there.
class RecordingRunner : public platform::ProcessRunner {
 public:
  // Answer for the program's first argument ("stop", "qc", "/DELETE", "-Command").
  void On(const std::string& first_arg, Answer answer) { answers_[first_arg] = std::move(answer); }
  const std::vector<platform::Command>& calls() const { return calls_; }
  // A call without arguments contributes an empty string, so entry i here always belongs to
  // calls()[i].
  std::vector<std::string> FirstArgs() const {
    std::vector<std::string> out;
    for (const auto& call : calls_) out.push_back(call.args.empty() ? "" : call.args[0]);
    return out;
  }

  Result<platform::ProcessOutput> Run(const platform::Command& command) override {
    // Recorded before the answer is looked up, so a command scripted to fail at start still shows
    // up in calls().
    calls_.push_back(command);
    Answer answer;
    if (!command.args.empty()) {
      auto it = answers_.find(command.args[0]);
      // An unscripted first argument keeps the default answer: with only "stop" scripted, a "qc"
      // command succeeds with exit code 0 and empty output.
      if (it != answers_.end()) answer = it->second;
    }
    // A start error wins over the rest of the answer: exit_code, out and err are then ignored.
    if (!answer.start_error.empty()) return MakeError(answer.start_error);
    platform::ProcessOutput output;
    output.exit_code = answer.exit_code;
    output.out = answer.out;
    output.err = answer.err;
    return output;
  }
  Result<int> StartDetached(const platform::Command&) override { return MakeError("unused"); }
  Result<std::unique_ptr<platform::RunningProcess>> Start(const platform::Command&) override {
    return MakeError("unused");
  }
  Result<std::vector<platform::ProcessInfo>> ListProcesses() override {
    return std::vector<platform::ProcessInfo>{};
  }
  Result<bool> IsAlive(int) override { return false; }
  platform::TextEncoding OutputEncoding() const override { return platform::TextEncoding::kUtf8; }

 private:
  // Keyed by the first argument alone, whatever the program. A second On() for the same argument
  // replaces the first, and an answer is not used up: repeated commands get it again.
  std::map<std::string, Answer> answers_;
  std::vector<platform::Command> calls_;
};

// Just enough registry for the product name: one key with string values.
class ProductRegistry : public platform::Registry {
 public:
  explicit ProductRegistry(std::string product) : product_(std::move(product)) {}

  Result<std::unique_ptr<platform::RegistryKey>> OpenKey(const std::string& path) override {
    // The path must match exactly, including case. An empty product name makes even this key
    // missing, which lets a test play a system without it.
    if (path != "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion" || product_.empty()) {
      return MakeError("key not found", kNotFound);
    }
    return std::unique_ptr<platform::RegistryKey>(std::make_unique<Key>(path, product_));
  }
  Result<std::unique_ptr<platform::RegistryKey>> CreateKey(const std::string& path) override {
    return MakeError("read-only", 5);
  }
  Status DeleteTree(const std::string&) override { return MakeError("read-only", 5); }

 private:
  // Holds its own copies of the path and product, so an opened key stays usable after the registry
  // object is gone.
  class Key : public platform::RegistryKey {
   public:
    Key(std::string path, std::string product)
        : path_(std::move(path)), product_(std::move(product)) {}
    const std::string& Path() const override { return path_; }
    Result<platform::RegistryValue> GetValue(const std::string& name) override {
      if (name != "ProductName") return MakeError("value not found", kNotFound);
      platform::RegistryValue value;
      value.text = product_;
      return value;
    }
    Status SetString(const std::string&, const std::string&) override { return ReadOnly(); }
    Status SetMultiString(const std::string&, const std::vector<std::string>&) override {
      return ReadOnly();
    }
    Status SetDword(const std::string&, uint32_t) override { return ReadOnly(); }
    Status DeleteValue(const std::string&) override { return ReadOnly(); }
    Result<std::vector<std::string>> SubKeyNames() override { return std::vector<std::string>{}; }
    // Must name the same values that GetValue() answers for.
    Result<std::vector<std::string>> ValueNames() override {
      return std::vector<std::string>{"ProductName"};
    }
    void Close() override {}

   private:
    // Shared by the key's setters and DeleteValue(), so they all fail alike and the product name
    // stays as constructed.
    static Status ReadOnly() { return MakeError("read-only", 5); }
    std::string path_;
    std::string product_;
  };

  std::string product_;
};

}  // namespace brim::installer::testing
