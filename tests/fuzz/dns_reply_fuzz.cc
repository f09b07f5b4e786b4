// A datagram from an upstream DNS server (the machine's, or the gateway's inside the tunnel):
// the resolver's check that it answers a forwarded query, and the name lookup's reader. An
// accepted reply must carry the query's id, the response flag and either the asked question or
// no question and no records; both ldns readers agree on what is a message, and the hand-written
// scan reads the same header and questions as ldns.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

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
  std::vector<Question> questions;
  auto scan = brim::dns::ScanMessage(reply, &questions);
  Check(scan.has_value() && scan->response && scan->id == id);
  if (questions.empty()) {
    Check(Word(reply, 6) == 0 && Word(reply, 8) == 0);  // no answer, no authority record
    return;
  }
  const Question& first = questions.front();
  Check(first.type == asked.type && first.klass == asked.klass);
  Check(brim::platform::AsciiLower(first.name) == brim::platform::AsciiLower(asked.name));
}

// Where ldns reads a message with no records, the scan reads it too, with the same header and
// questions. With records they may differ: ldns reads an A record's four bytes and goes on from
// there whatever its data length says, where the scan skips the length given. So the bytes are
// also read with the record counts zeroed, and where both read the whole message they agree.
void CompareReaders(std::span<const uint8_t> bytes, bool must_agree) {
  const auto parsed = brim::dns::ParseQuery(bytes);
  if (!parsed) return;
  std::vector<Question> questions;
  const auto scan = brim::dns::ScanMessage(bytes, &questions);
  if (!must_agree && !scan) return;
  Check(scan.has_value());
  Check(scan->id == parsed->id && scan->response == parsed->response &&
        scan->opcode == parsed->opcode && scan->recursion_desired == parsed->recursion_desired &&
        scan->checking_disabled == parsed->checking_disabled);
  Check(scan->question_count == parsed->questions.size() &&
        questions.size() == parsed->questions.size());
  for (size_t i = 0; i < questions.size(); ++i) {
    const Question& ours = questions[i];
    const Question& theirs = parsed->questions[i];
    Check(ours.name == theirs.name && ours.type == theirs.type && ours.klass == theirs.klass &&
          ours.wire == theirs.wire);
  }
  if (!questions.empty()) {
    Check(scan->type == questions[0].type && scan->klass == questions[0].klass);
    Check(std::equal(scan->name_wire().begin(), scan->name_wire().end(), questions[0].wire.begin(),
                     questions[0].wire.end()));
  }
}

void CheckScanAgrees(std::span<const uint8_t> bytes) {
  CompareReaders(bytes, bytes.size() >= 12 && Word(bytes, 6) == 0 && Word(bytes, 8) == 0 &&
                            Word(bytes, 10) == 0);
  if (bytes.size() < 12) return;
  std::vector<uint8_t> head(bytes.begin(), bytes.end());
  std::fill(head.begin() + 6, head.begin() + 12, 0);
  CompareReaders(head, true);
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
  CheckScanAgrees(reply);
  return 0;
}
