/*
 * Keeps named locks as entries in two sets, one for locks handed out and one for names a test
 * marks as taken elsewhere. Acquire refuses a name found in either; destroying a handed-out lock
 * removes it from the first set only. Locks and factory share one state block and its mutex.
 */
#include "platform/fake/fake_instance_lock.h"

#include <utility>

namespace brim::platform::fake {

namespace {

// A template because Shared is private to FakeInstanceLocks: Acquire passes it as an argument, and
// this class never has to name it.
template <typename Shared>
class FakeInstanceLock final : public InstanceLock {
 public:
  FakeInstanceLock(std::shared_ptr<Shared> shared, std::string name)
      : shared_(std::move(shared)), name_(std::move(name)) {}
  ~FakeInstanceLock() override {
    std::lock_guard lock(shared_->mutex);
    shared_->held.erase(name_);
  }
  // A copy's destructor would free the name while the original still held it.
  FakeInstanceLock(const FakeInstanceLock&) = delete;
  FakeInstanceLock& operator=(const FakeInstanceLock&) = delete;

 private:
  std::shared_ptr<Shared> shared_;
  std::string name_;
};

}  // namespace

void FakeInstanceLocks::SetFailure(std::optional<Error> error) {
  std::lock_guard lock(shared_->mutex);
  shared_->failure = std::move(error);
}

void FakeInstanceLocks::HoldElsewhere(const std::string& name) {
  std::lock_guard lock(shared_->mutex);
  shared_->elsewhere.insert(name);
}

void FakeInstanceLocks::ReleaseElsewhere(const std::string& name) {
  std::lock_guard lock(shared_->mutex);
  shared_->elsewhere.erase(name);
}

bool FakeInstanceLocks::Held(const std::string& name) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->held.count(name) > 0 || shared_->elsewhere.count(name) > 0;
}

int FakeInstanceLocks::Acquires() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->acquires;
}

Result<std::unique_ptr<InstanceLock>> FakeInstanceLocks::Acquire(const std::string& name) {
  std::lock_guard lock(shared_->mutex);
  // Counted before the checks, so refused attempts show in Acquires too.
  ++shared_->acquires;
  if (!ValidLockName(name)) return MakeError("instance lock: invalid name \"" + name + "\"");
  if (shared_->failure) return *shared_->failure;
  if (shared_->held.count(name) > 0 || shared_->elsewhere.count(name) > 0) {
    return MakeError(name + " is held", kLockHeld);
  }
  shared_->held.insert(name);
  return std::unique_ptr<InstanceLock>(std::make_unique<FakeInstanceLock<Shared>>(shared_, name));
}

}  // namespace brim::platform::fake
