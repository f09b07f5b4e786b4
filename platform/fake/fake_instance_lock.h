// Instance locks in memory: the machine is the object. Another process's lock is one the test
// holds with HoldElsewhere; failures can be injected.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/instance_lock.h"

namespace brim::platform::fake {

class FakeInstanceLocks final : public InstanceLocks {
 public:
  // While set, Acquire fails with `error` (a system failure, not a held lock).
  void SetFailure(std::optional<Error> error);
  // Holds `name` as another process would, until ReleaseElsewhere.
  void HoldElsewhere(const std::string& name);
  void ReleaseElsewhere(const std::string& name);
  bool Held(const std::string& name) const;
  int Acquires() const;

  Result<std::unique_ptr<InstanceLock>> Acquire(const std::string& name) override;

 private:
  // Shared with the locks handed out, which may outlive the fake.
  struct Shared {
    mutable std::mutex mutex;
    std::set<std::string> held;
    std::set<std::string> elsewhere;
    std::optional<Error> failure;
    int acquires = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace brim::platform::fake
