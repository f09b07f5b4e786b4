// A datagram from an upstream DNS server (the machine's, or the gateway's inside the tunnel):
// the resolver's check that it answers a forwarded query, and the name lookup's reader. An
// accepted reply must carry the query's id, the response flag and either the asked question or
// no question and no records; both readers agree on what is a message.
#include <cctype>
#include <cstdint>
#include <span>
#include <string>

#include "daemon/service/common/utils/dns_lookup.h"
#include "daemon/service/dns/message.h"
#include "platform/strings.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using brim::dns::Question;

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

uint16_t Word(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void CheckAccepted(std::span<const uint8_t> reply, uint16_t id, const Question& asked) {
  if (!brim::dns::AnswersQuestion(reply, id, asked)) return;
  Check(reply.size() >= 12 && reply.size() <= brim::dns::kMessageSize);
  Check(Word(reply, 0) == id && (reply[2] & 0x80) != 0);
  auto parsed = brim::dns::ParseQuery(reply);
  Check(parsed.has_value() && parsed->response && parsed->id == id);
  if (parsed->questions.empty()) {
    Check(Word(reply, 6) == 0 && Word(reply, 8) == 0);  // no answer, no authority record
    return;
  }
  const Question& first = parsed->questions.front();
  Check(first.type == asked.type && first.klass == asked.klass);
  Check(brim::platform::AsciiLower(first.name) == brim::platform::AsciiLower(asked.name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brim::fuzz::QuietLogging();
  static const Question kAsked{"www.example.org.", 1, 1};
  std::span<const uint8_t> reply(data, size);
  CheckAccepted(reply, 0x4242, kAsked);
  // Against the id the reply carries too, so the check past the id is reached at once.
  if (size >= 2) CheckAccepted(reply, Word(reply, 0), kAsked);

  const auto lookup = brim::utils::ParseLookupReply(reply);
  if (lookup.parsed) {
    Check(size >= 12);
    Check(lookup.id == Word(reply, 0) && lookup.rcode == (reply[3] & 0x0f));
    Check(lookup.answers.size() == Word(reply, 6) && lookup.answer_a.size() == Word(reply, 6));
  }
  // Within the message size both readers take the same bytes for a message.
  if (size <= brim::dns::kMessageSize) {
    Check(lookup.parsed == brim::dns::ParseQuery(reply).has_value());
  }
  return 0;
}
