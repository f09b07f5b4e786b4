// The built-in enciphered rule set and the rule store it fills at start-up.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/service/baseline/rule.h"
#include "platform/result.h"

namespace brim::baseline {

using RuleMap = std::map<std::string, Rule, std::less<>>;

// Base64 -> AES-128-CBC (the key is also the IV) -> drop as many trailing bytes as the last
// byte's value. Errors (bad base64, a key that is not 16 bytes, empty or partial blocks, a last
// byte larger than the data) give an error and no text.
Result<std::string> Decrypt(std::string_view base64_cipher, std::string_view key);

// The published rule map, replaced as a whole and read as a snapshot; its owner (the baseline
// engine) hands it to the checks.
class RuleStore {
 public:
  // The rule for `id`, or nothing (also before the store is published).
  std::optional<Rule> FindRule(std::string_view id) const;
  // The published store, or null before it is.
  std::shared_ptr<const RuleMap> Published() const;

  // Publishes `rules` as the whole store in place of what was there (of two rules with one id
  // the later is kept); returns how many rules the store now holds.
  size_t PublishRules(std::vector<Rule> rules);
  // Withdraws the store: nothing is found until rules are published again.
  void UnpublishRules();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const RuleMap> published_;  // null until published
};

// Deciphers the built-in rule set with the build's rule-set key, parses it and publishes it in
// `store` in one step. Run once at start-up on a task of its own.
void ParseEncryptedRule(RuleStore& store);
// The same for a given cipher text and key (tests, tools).
void ParseEncryptedRuleFrom(RuleStore& store, std::string_view base64_cipher, std::string_view key);

// The built-in cipher text and key (generated at build time).
std::string_view BuiltinRuleSetCipherText();
std::string_view BuiltinRuleSetKey();

}  // namespace brim::baseline
