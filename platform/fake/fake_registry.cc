/*
 * Holds a registry as a tree of nodes whose maps are keyed by lower-case names, with the original
 * spelling kept beside each entry. The registry and the keys it opens share one State, and its
 * single mutex guards the tree, the injected failures and the call log. Registry operations pass
 * through Enter first, which logs the call and may end it with an injected error; only then is the
 * tree touched. An open key holds a path rather than a node and walks the tree again on each use.
 */
#include "platform/fake/fake_registry.h"
#include "platform/strings.h"

#include <algorithm>

namespace brim::platform::fake {

namespace {}  // namespace

// Children are held by value, so erasing one destroys its whole subtree, and a node pointer is
// good only while the lock is held.
struct RegistryNode {
  std::string name;
  std::map<std::string, RegistryNode> children;  // by lower-case name: also the listing order
  std::map<std::string, std::pair<std::string, RegistryValue>> values;  // name as given, value
};

// Owned jointly by the registry and its keys, so a key outlives the FakeRegistry that opened it.
// Enter and Find take no lock; callers hold the mutex, as it is not recursive.
struct FakeRegistry::State {
  mutable std::mutex mutex;
  RegistryNode root;
  struct Failure {
    std::string operation;
    std::string path;  // lower case; empty: any
    Error error;
  };
  std::vector<Failure> failures;
  std::vector<std::string> operations;

  // Records the call and answers the injected failure, if one applies.
  std::optional<Error> Enter(const std::string& operation, const std::string& path,
                             const std::string& value_name = {}) {
    // Logged before failures are checked, with the path and name as the caller spelled them. The
    // default value, whose name is empty, leaves no trailing space.
    operations.push_back(operation + " " + path + (value_name.empty() ? "" : " " + value_name));
    const std::string key = AsciiLower(path);
    // The first match in order of injection wins, so a failure for any path added early hides a
    // later one for a single path.
    for (const auto& failure : failures) {
      if (failure.operation == operation && (failure.path.empty() || failure.path == key)) {
        return failure.error;
      }
    }
    return std::nullopt;
  }

  // An empty list of parts gives the root; one missing level gives null.
  RegistryNode* Find(const std::vector<std::string>& parts) {
    RegistryNode* node = &root;
    for (const auto& part : parts) {
      auto it = node->children.find(AsciiLower(part));
      if (it == node->children.end()) return nullptr;
      node = &it->second;
    }
    return node;
  }
};

namespace {

Error NotFound(const std::string& what) { return MakeError(what, kNotFound); }

// Every operation but Path and Close logs through Enter before Lookup, so a call on a closed or
// deleted key is still recorded, and an injected failure comes before the closed error.
class FakeRegistryKey final : public RegistryKey {
 public:
  FakeRegistryKey(std::shared_ptr<FakeRegistry::State> state, std::string path)
      : state_(std::move(state)), path_(std::move(path)), parts_(SplitKeyPath(path_)) {}

  const std::string& Path() const override { return path_; }

  Result<RegistryValue> GetValue(const std::string& name) override {
    std::lock_guard lock(state_->mutex);
    if (auto failure = state_->Enter("GetValue", path_, name)) return *failure;
    auto node = Lookup();
    if (!node) return node.error();
    auto it = (*node)->values.find(AsciiLower(name));
    if (it == (*node)->values.end())
      return NotFound("registry value not found: " + path_ + "\\" + name);
    return it->second.second;
  }

  Status SetString(const std::string& name, const std::string& value) override {
    RegistryValue v;
    v.type = RegistryValueType::kString;
    v.text = value;
    return Set("SetString", name, v);
  }

  Status SetMultiString(const std::string& name, const std::vector<std::string>& value) override {
    // REG_MULTI_SZ separates its strings with NUL, so one inside a string would split it in two.
    // The check covers the whole list before anything is stored.
    for (const auto& s : value) {
      if (s.find('\0') != std::string::npos) {
        return MakeError("a REG_MULTI_SZ string cannot hold a NUL character");
      }
    }
    RegistryValue v;
    v.type = RegistryValueType::kMultiString;
    v.strings = value;
    return Set("SetMultiString", name, v);
  }

  Status SetDword(const std::string& name, uint32_t value) override {
    RegistryValue v;
    v.type = RegistryValueType::kDword;
    v.dword = value;
    return Set("SetDword", name, v);
  }

  Status DeleteValue(const std::string& name) override {
    std::lock_guard lock(state_->mutex);
    if (auto failure = state_->Enter("DeleteValue", path_, name)) return *failure;
    auto node = Lookup();
    if (!node) return node.error();
    if ((*node)->values.erase(AsciiLower(name)) == 0) {
      return NotFound("registry value not found: " + path_ + "\\" + name);
    }
    return Ok();
  }

  Result<std::vector<std::string>> SubKeyNames() override {
    std::lock_guard lock(state_->mutex);
    if (auto failure = state_->Enter("SubKeyNames", path_)) return *failure;
    auto node = Lookup();
    if (!node) return node.error();
    std::vector<std::string> names;
    for (const auto& [lower, child] : (*node)->children) names.push_back(child.name);
    return names;
  }

  Result<std::vector<std::string>> ValueNames() override {
    std::lock_guard lock(state_->mutex);
    if (auto failure = state_->Enter("ValueNames", path_)) return *failure;
    auto node = Lookup();
    if (!node) return node.error();
    std::vector<std::string> names;
    // Gives the spelling the value was first set with, not the lower-case map key.
    for (const auto& [lower, entry] : (*node)->values) names.push_back(entry.first);
    return names;
  }

  void Close() override {
    std::lock_guard lock(state_->mutex);
    closed_ = true;
  }

 private:
  // The key's node, looked up anew so a key deleted meanwhile is noticed. Lock held.
  Result<RegistryNode*> Lookup() {
    // Closing is final for this object, while deletion is not: if the path is created again, an
    // old key that is still open finds the new node.
    if (closed_) return MakeError("registry key is closed: " + path_);
    auto* node = state_->Find(parts_);
    if (node == nullptr) return NotFound("registry key was deleted: " + path_);
    return node;
  }

  // Shared by the three setters, which differ only in the value they build. Setting a value
  // replaces its type along with its data, so a string may become a number.
  Status Set(const std::string& operation, const std::string& name, const RegistryValue& value) {
    std::lock_guard lock(state_->mutex);
    if (auto failure = state_->Enter(operation, path_, name)) return *failure;
    auto node = Lookup();
    if (!node) return node.error();
    // Creates the entry if it is missing. After "Port" is set, setting "PORT" reaches the same
    // entry, and ValueNames still answers "Port".
    auto& entry = (*node)->values[AsciiLower(name)];
    if (entry.first.empty()) entry.first = name;  // an existing value keeps its spelling
    entry.second = value;
    return Ok();
  }

  std::shared_ptr<FakeRegistry::State> state_;
  std::string path_;
  std::vector<std::string> parts_;
  bool closed_ = false;
};

}  // namespace

// The root always exists and has no name of its own.
FakeRegistry::FakeRegistry() : state_(std::make_shared<State>()) {}

Result<std::unique_ptr<RegistryKey>> FakeRegistry::OpenKey(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  if (auto failure = state_->Enter("OpenKey", path)) return *failure;
  if (state_->Find(SplitKeyPath(path)) == nullptr)
    return NotFound("registry key not found: " + path);
  // The key receives the path, not the node just found, which could be deleted before its first
  // use.
  return std::unique_ptr<RegistryKey>(std::make_unique<FakeRegistryKey>(state_, path));
}

// Creates each missing level on the way down and leaves existing ones with their contents, so
// creating a key twice is harmless.
Result<std::unique_ptr<RegistryKey>> FakeRegistry::CreateKey(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  if (auto failure = state_->Enter("CreateKey", path)) return *failure;
  RegistryNode* node = &state_->root;
  for (const auto& part : SplitKeyPath(path)) {
    auto& child = node->children[AsciiLower(part)];
    // An empty name marks a node that operator[] has just added. Creating "Soft" and then "SOFT"
    // keeps "Soft".
    if (child.name.empty()) child.name = part;
    node = &child;
  }
  return std::unique_ptr<RegistryKey>(std::make_unique<FakeRegistryKey>(state_, path));
}

Status FakeRegistry::DeleteTree(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  if (auto failure = state_->Enter("DeleteTree", path)) return *failure;
  auto parts = SplitKeyPath(path);
  if (parts.empty()) return MakeError("refusing to delete the registry root");
  const std::string last = AsciiLower(parts.back());
  // With the last part removed, the rest leads to the parent, whose map owns the node. For parts
  // A, B and C, Find walks A and B, and "c" is erased there.
  parts.pop_back();
  RegistryNode* parent = state_->Find(parts);
  if (parent == nullptr || parent->children.erase(last) == 0) {
    return NotFound("registry key not found: " + path);
  }
  return Ok();
}

// Failures add up and stay until ClearFailures; none is used up by being hit.
void FakeRegistry::FailOperation(const std::string& operation, const std::string& path,
                                 Error error) {
  std::lock_guard lock(state_->mutex);
  state_->failures.push_back({operation, AsciiLower(path), std::move(error)});
}

void FakeRegistry::ClearFailures() {
  std::lock_guard lock(state_->mutex);
  state_->failures.clear();
}

// Bypasses Enter, as Value does, so a test's own look neither appears in Operations nor trips an
// injected failure.
bool FakeRegistry::HasKey(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  return state_->Find(SplitKeyPath(path)) != nullptr;
}

std::optional<RegistryValue> FakeRegistry::Value(const std::string& path,
                                                 const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  const RegistryNode* node = state_->Find(SplitKeyPath(path));
  if (node == nullptr) return std::nullopt;
  auto it = node->values.find(AsciiLower(name));
  if (it == node->values.end()) return std::nullopt;
  return it->second.second;
}

std::vector<std::string> FakeRegistry::Operations() const {
  std::lock_guard lock(state_->mutex);
  return state_->operations;
}

}  // namespace brim::platform::fake
