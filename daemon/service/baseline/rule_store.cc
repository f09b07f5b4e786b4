/*
 * Keeps the published rules as one map that is replaced whole and never edited in place. An
 * encrypted rule set is decoded from base64, decrypted, parsed, merged with the rules already
 * published and published as a new map. The lock guards only the pointer to the map: a lookup
 * copies the pointer and searches without the lock, so it works on one consistent set even if
 * another is published meanwhile.
 */
#include "daemon/service/baseline/rule_store.h"

#include <openssl/evp.h>

#include <iterator>
#include <memory>
#include <mutex>

#include "daemon/logger/logger.h"

namespace brim::baseline {
namespace {

Result<std::string> decodeBase64(std::string_view text) {
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(),
                                                                      EVP_ENCODE_CTX_free);
  if (!ctx) return MakeError("base64: out of memory");
  // Four characters give at most three bytes, and the extra three cover an incomplete last group:
  // 10 characters reserve 2 * 3 + 3 = 9 bytes. The surplus is cut off once the real length is
  // known.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int total = 0;
  int n = 0;
  EVP_DecodeInit(ctx.get());
  // Zero is not a failure here: it means the end of the data was seen, so only a negative result
  // is rejected.
  if (EVP_DecodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0) {
    return MakeError("illegal base64 data");
  }
  total += n;
  // Fails when characters are left that do not make up a full group of four.
  if (EVP_DecodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &n) != 1) {
    return MakeError("illegal base64 data");
  }
  total += n;
  out.resize(static_cast<size_t>(total));
  return out;
}

}  // namespace

Result<std::string> Decrypt(std::string_view base64_cipher, std::string_view key) {
  auto data = decodeBase64(base64_cipher);
  if (!data) return data.error();
  // Checked before the cipher is set up because it reads 16 bytes through a bare pointer and
  // cannot see the key's real length.
  if (key.size() != 16) {
    return MakeError("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  // This test and the next guarantee at least one whole block, which decryption without padding
  // needs and which makes reading the last byte further down valid.
  if (data->empty()) return MakeError("cipher text is empty");
  if (data->size() % 16 != 0) {
    return MakeError("cipher text is not a multiple of the block size (" +
                     std::to_string(data->size()) + " bytes)");
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, k) != 1) {
    return MakeError("cannot create the AES cipher");
  }
  // The padding is removed by the last-byte rule below, not by the cipher.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string plain(data->size(), '\0');
  int n = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                        reinterpret_cast<const unsigned char*>(data->data()),
                        static_cast<int>(data->size())) != 1) {
    return MakeError("AES decryption failed");
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) !=
      1) {
    return MakeError("AES decryption failed");
  }
  plain.resize(static_cast<size_t>(n) + static_cast<size_t>(tail));
  // The last byte says how many bytes to cut: 32 bytes ending in 5 leave 27, a zero cuts nothing,
  // and 32 leaves an empty text. A count above the data length is an error, as the subtraction
  // would wrap around.
  size_t strip = static_cast<unsigned char>(plain.back());
  if (strip > plain.size()) {
    return MakeError("padding length " + std::to_string(strip) + " exceeds the data length " +
                     std::to_string(plain.size()));
  }
  plain.resize(plain.size() - strip);
  return plain;
}

void ParseEncryptedRuleFrom(RuleStore& store, std::string_view base64_cipher,
                            std::string_view key) {
  auto text = Decrypt(base64_cipher, key);
  std::vector<Rule> rules = ParseSingleRuleContent(text ? *text : std::string());
  if (!text)
    logger::ErrorIn(logger::Subsystem::kBaseline,
                    "[ParseEncryptedRule]: Read encrypted rules error! " + text.message());
  // Rules already published stay unless a new one takes their id.
  std::vector<Rule> merged;
  if (auto existing = store.Published()) {
    merged.reserve(existing->size() + rules.size());
    // Copied, not moved, because the published map is const and other threads may still be reading
    // it.
    for (const auto& entry : *existing) merged.push_back(entry.second);
  }
  // New rules must follow the old ones, since the later of two equal ids wins on publishing. With
  // A and B published and B and C read, the result is A, the new B and C, and the logged count is
  // 3.
  std::move(rules.begin(), rules.end(), std::back_inserter(merged));
  size_t count = store.PublishRules(std::move(merged));
  logger::Warn("[ParseEncryptedRule]: Parse  " + std::to_string(count) + " encrypted rules!");
}

void ParseEncryptedRule(RuleStore& store) {
  ParseEncryptedRuleFrom(store, BuiltinRuleSetCipherText(), BuiltinRuleSetKey());
}

// Null before the first publish and after an unpublish. A caller's pointer keeps its map alive
// after the store has moved on to another.
std::shared_ptr<const RuleMap> RuleStore::Published() const {
  std::lock_guard lock(mutex_);
  return published_;
}

std::optional<Rule> RuleStore::FindRule(std::string_view id) const {
  auto store = Published();
  if (!store) return std::nullopt;
  auto it = store->find(id);
  if (it == store->end()) return std::nullopt;
  // Returns a copy, so the caller's rule does not depend on the map staying published.
  return it->second;
}

// The map is filled before the lock is taken, so readers wait only for the pointer swap. The count
// is of distinct ids, which can be lower than the number of rules passed in.
size_t RuleStore::PublishRules(std::vector<Rule> rules) {
  auto store = std::make_shared<RuleMap>();
  for (auto& rule : rules) {
    std::string id = rule.Id;
    (*store)[id] = std::move(rule);
  }
  size_t count = store->size();
  std::lock_guard lock(mutex_);
  published_ = std::move(store);
  return count;
}

void RuleStore::UnpublishRules() {
  std::lock_guard lock(mutex_);
  published_.reset();
}

}  // namespace brim::baseline
