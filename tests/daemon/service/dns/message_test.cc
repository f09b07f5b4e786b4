/*
 * Builds DNS messages byte by byte and checks what the message code accepts, answers and refuses.
 * `Header`, `QuestionBytes` and `RecordBytes` return fragments, `Join` concatenates them, and the
 * tests run tables of such messages through `ParseQuery`, `AnswersQuestion`, `BuildEmptyReply` and
 * `ScanMessage`. Section counts are passed by hand and not derived from the fragments, so a case
 * can promise records that are not there. The scan test also gives its messages to `ParseQuery`
 * and requires the two readers to agree.
 */
#include "daemon/service/dns/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/daemon/service/dns/dns_peer.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// GCC announces the sanitizer with a macro, Clang through `__has_feature`. The latter is tested in
// a nested #if because a preprocessor that lacks it could not parse the call.
#define BRIM_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define BRIM_TEST_LEAK_CHECK 1
#endif
#endif

namespace brim::dns {
namespace {

using dnstest::Bytes;
using dnstest::Put16;
using dnstest::WireName;

constexpr uint16_t kTypeTsig = 250;
// An OPT record reuses the class field for the sender's UDP payload size, which is why a case
// below passes 1232 as its class.
constexpr uint16_t kTypeOpt = 41;

Bytes Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  // Six 16-bit fields make the fixed 12 bytes, so the first question starts at offset 12 (0x0c),
  // where several compression pointers below aim.
  Bytes out;
  for (uint16_t v : {id, flags, qd, an, ns, ar}) Put16(out, v);
  return out;
}

Bytes QuestionBytes(const std::string& name, uint16_t type = 1, uint16_t klass = 1) {
  Bytes out = WireName(name);
  Put16(out, type);
  Put16(out, klass);
  return out;
}

// A record with TTL 0 and `rdata`.
Bytes RecordBytes(const std::string& name, uint16_t type, uint16_t klass, const Bytes& rdata = {}) {
  Bytes out = QuestionBytes(name, type, klass);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint16_t>(rdata.size()));
  out.insert(out.end(), rdata.begin(), rdata.end());
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The root name takes 1 byte and the empty data none: 1 + 2 + 2 + 4 + 2 = 11 bytes.
const Bytes kTsig = RecordBytes("", kTypeTsig, 255);
const Bytes kAddress = {192, 0, 2, 7};

TEST(MessageTest, MalformedMessagesAreRefusedAndNothingLeaks) {
  Bytes oversized = Join({Header(1, 0x0100, 1, 0, 0, 0), QuestionBytes("www.example.org")});
  oversized.resize(kMessageSize + 1);
  struct Case {
    const char* name;
    Bytes bytes;
    bool parses;
    // Refused cases keep 0, which also makes the reply check in the loop expect an empty reply.
    size_t questions = 0;
  };
  const std::vector<Case> cases = {
      // The reported query: 34 bytes, two TSIG records, ARCOUNT beyond what is there.
      {"two TSIG records, ARCOUNT 3", Join({Header(0x1234, 0x0100, 0, 0, 0, 3), kTsig, kTsig}),
       false},
      {"two TSIG records, ARCOUNT 5", Join({Header(0x1234, 0x0100, 0, 0, 0, 5), kTsig, kTsig}),
       false},
      {"a question and two TSIG records, counts exact",
       Join({Header(7, 0x0100, 1, 0, 0, 2), QuestionBytes("www.example.org"), kTsig, kTsig}), true,
       1},
      {"header alone", Header(7, 0x0100, 0, 0, 0, 0), true},
      {"short header", Bytes(11, 0), false},
      {"question count past the end",
       Join({Header(7, 0x0100, 2, 0, 0, 0), QuestionBytes("www.example.org")}), false},
      {"answer cut short",
       [] {
         Bytes b = Join({Header(7, 0x8180, 1, 1, 0, 0), QuestionBytes("www.example.org"),
                         RecordBytes("www.example.org", 1, 1, kAddress)});
         // The record still announces 4 data bytes, but only 3 are left.
         b.pop_back();
         return b;
       }(),
       false},
      {"larger than a message", oversized, false},
  };
  // 12 header bytes and two records of 11 give 34. If a helper encoded the root name differently,
  // the first case would no longer be this message.
  ASSERT_EQ(cases[0].bytes.size(), 34u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto query = ParseQuery(c.bytes);
    ASSERT_EQ(query.has_value(), c.parses);
    if (query) {
      EXPECT_EQ(query->questions.size(), c.questions);
    }
    // The reply paths read the same bytes the same way.
    (void)AnswersQuestion(c.bytes, 0x1234, Question{"www.example.org.", 1, 1});
    // The lone header parses and still yields an empty reply, because it has no question, just
    // like the refused messages.
    EXPECT_EQ(BuildEmptyReply(c.bytes, 3).empty(), c.questions == 0);
  }
#ifdef BRIM_TEST_LEAK_CHECK
  // Returns nonzero if anything has leaked so far and lets the process go on. It runs after the
  // loop, when the parse results have been destroyed.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST(MessageTest, WhatCountsAsTheReplyToAQuery) {
  const Question asked{"www.example.org.", 1, 1};
  const uint16_t id = 0x4242;
  // Flags: response, recursion desired and available, and the code in the low bits.
  auto flags = [](uint16_t rcode) { return static_cast<uint16_t>(0x8180 | rcode); };
  // The case "labels cut elsewhere" has the same letters and the same 17 wire bytes as this name:
  // 3 www 7 example 3 org against 3 www 6 exampl 4 eorg. The length bytes must take part in the
  // comparison.
  const Bytes question = QuestionBytes("www.example.org");
  const Bytes answer = RecordBytes("www.example.org", 1, 1, kAddress);
  struct Case {
    const char* name;
    Bytes reply;
    bool answers;
  };
  // With a question, the id, name, type and class must match, letter case aside. Without one, the
  // reply counts only if it brings no record but OPT: code 1 alone passes, code 1 with an
  // additional address does not, since nothing ties that address to what was asked.
  const std::vector<Case> cases = {
      {"same question", Join({Header(id, flags(0), 1, 1, 0, 0), question, answer}), true},
      {"name in other letter case",
       Join({Header(id, flags(0), 1, 0, 0, 0), QuestionBytes("WWW.Example.ORG")}), true},
      {"error code with the question", Join({Header(id, flags(2), 1, 0, 0, 0), question}), true},
      // Servers often leave the question out of an error reply; the code alone answers.
      {"FORMERR without a question", Header(id, flags(1), 0, 0, 0, 0), true},
      {"REFUSED without a question, with EDNS",
       Join({Header(id, flags(5), 0, 0, 0, 1), RecordBytes("", kTypeOpt, 1232)}), true},
      {"no error and nothing else", Header(id, flags(0), 0, 0, 0, 0), true},
      {"no question but an answer record", Join({Header(id, flags(0), 0, 1, 0, 0), answer}), false},
      {"no question but an authority record",
       Join({Header(id, flags(3), 0, 0, 1, 0), RecordBytes("example.org", 6, 1)}), false},
      {"no question but an additional address", Join({Header(id, flags(1), 0, 0, 0, 1), answer}),
       false},
      {"FORMERR without a question, other id", Header(id + 1, flags(1), 0, 0, 0, 0), false},
      {"FORMERR without the response flag", Header(id, 0x0001, 0, 0, 0, 0), false},
      {"other name", Join({Header(id, flags(0), 1, 0, 0, 0), QuestionBytes("evil.example")}),
       false},
      {"same length, one letter off",
       Join({Header(id, flags(0), 1, 0, 0, 0), QuestionBytes("www.example.orh")}), false},
      {"labels cut elsewhere",
       Join({Header(id, flags(0), 1, 0, 0, 0), QuestionBytes("www.exampl.eorg")}), false},
      {"other type", Join({Header(id, flags(0), 1, 0, 0, 0), QuestionBytes("www.example.org", 28)}),
       false},
      {"other class",
       Join({Header(id, flags(0), 1, 0, 0, 0), QuestionBytes("www.example.org", 1, 3)}), false},
      {"two TSIG records past the count",
       Join({Header(id, flags(0), 1, 0, 0, 3), question, kTsig, kTsig}), false},
      {"FORMERR without a question, one byte short", Bytes(11, 0), false},
  };
  // The question as written, and as the resolver holds it: read from the query it forwarded.
  auto read = ParseQuery(Join({Header(id, 0x0100, 1, 0, 0, 0), question}));
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->questions.size(), 1U);
  // Both forms must give the same verdict on each reply. `asked` sets only text, type and class
  // and leaves `wire` empty; the parsed one carries its wire bytes.
  for (const Question& held : {asked, read->questions.front()}) {
    SCOPED_TRACE(held.wire.empty() ? "question from text" : "question read from the query");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(AnswersQuestion(c.reply, id, held), c.answers);
    }
  }
}

TEST(MessageTest, ScanReadsHeaderAndQuestionsAndRefusesBrokenOnes) {
  // Announces one question and carries none; the cases append the bytes to be read. Alone it is
  // the case "question promised, none there".
  const Bytes query = Header(0x0102, 0x0110, 1, 0, 0, 0);  // RD and CD set
  // One length byte and then `size` letters. `label(64)` therefore starts with 0x40, whose top
  // bits 01 mark neither a plain label nor a pointer, the same byte as in the reserved label case.
  auto label = [](size_t size) {
    Bytes out(1 + size, 'a');
    out[0] = static_cast<uint8_t>(size);
    return out;
  };
  const Bytes type_a = {0, 1, 0, 1};
  // Labels of 63, 63, 63 and 61 bytes: 254 bytes and the root label, the longest name.
  const Bytes longest = Join({label(63), label(63), label(63), label(61), Bytes{0}, type_a});
  // 64 + 64 + 64 + 63 + 1 = 256 bytes, one over the limit, though each label by itself is allowed.
  const Bytes too_long = Join({label(63), label(63), label(63), label(62), Bytes{0}, type_a});
  struct Case {
    const char* name;
    Bytes bytes;
    bool reads;
    uint16_t questions = 0;
    // When this is left empty, the first name is not compared with a fixed text, as for the
    // longest name.
    std::string first = "";
    uint16_t type = 0;
  };
  // A pointer is 0xc000 plus an offset from the message start. In the loop of two, the first
  // question takes 2 + 4 bytes from offset 12, so the second starts at 18 (0x12) and each name
  // points at the other. Escapes in the expected text are decimal: a space becomes \032.
  const std::vector<Case> cases = {
      {"one question", Join({query, QuestionBytes("www.Example.org", 28)}), true, 1,
       "www.Example.org.", 28},
      {"root name", Join({query, Bytes{0}, type_a}), true, 1, ".", 1},
      {"no question", Header(9, 0, 0, 0, 0, 0), true, 0},
      {"two questions",
       Join({Header(9, 0, 2, 0, 0, 0), QuestionBytes("a.example"), QuestionBytes("b.example", 28)}),
       true, 2, "a.example.", 1},
      {"second question a pointer to the first",
       Join({Header(9, 0, 2, 0, 0, 0), QuestionBytes("a.example"), Bytes{0xc0, 0x0c}, type_a}),
       true, 2, "a.example.", 1},
      {"escaped bytes", Join({query, Bytes{3, 'a', '.', 0x07, 2, '\\', ' ', 0}, type_a}), true, 1,
       "a\\.\\007.\\\\\\032.", 1},
      {"the longest name", Join({query, longest}), true, 1, "", 1},
      {"answer record after the question",
       Join({Header(9, 0x8180, 1, 1, 0, 0), QuestionBytes("a.example"),
             RecordBytes("a.example", 1, 1, kAddress)}),
       true, 1, "a.example.", 1},
      {"empty", Bytes{}, false},
      {"header cut short", Bytes(11, 0), false},
      {"question promised, none there", query, false},
      {"question without its type", Join({query, WireName("a.example")}), false},
      {"name without its end", Join({query, Bytes{3, 'a', 'b', 'c'}}), false},
      {"label past the end", Join({query, Bytes{9, 'a', 'b'}}), false},
      {"name one byte too long", Join({query, too_long}), false},
      {"label of 64 bytes", Join({query, label(64), Bytes{0}, type_a}), false},
      {"reserved label type", Join({query, Bytes{0x40, 0}, type_a}), false},
      {"pointer to itself", Join({query, Bytes{0xc0, 0x0c}, type_a}), false},
      {"pointer loop of two",
       Join({Header(9, 0, 2, 0, 0, 0), Bytes{0xc0, 0x12}, type_a, Bytes{0xc0, 0x0c}, type_a}),
       false},
      {"pointer to the header's start", Join({query, Bytes{0xc0, 0x00}, type_a}), false},
      {"pointer past the end", Join({query, Bytes{0xc1, 0x00}, type_a}), false},
      {"pointer cut in half", Join({query, Bytes{0xc0}}), false},
      {"record data past the end",
       [] {
         Bytes b = Join({Header(9, 0x8180, 1, 1, 0, 0), QuestionBytes("a.example"),
                         RecordBytes("a.example", 16, 1, Bytes(5, 'x'))});
         b.pop_back();
         return b;
       }(),
       false},
      {"record without its fixed part",
       Join({Header(9, 0x8180, 1, 1, 0, 0), QuestionBytes("a.example"), WireName("a.example")}),
       false},
      {"larger than a message",
       [] {
         Bytes b = Join({Header(9, 0, 1, 0, 0, 0), QuestionBytes("a.example")});
         b.resize(kMessageSize + 1);
         return b;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Question> all;
    auto scan = ScanMessage(c.bytes, &all);
    ASSERT_EQ(scan.has_value(), c.reads);
    // ldns never reads a message the scan refuses, nor these differently.
    auto parsed = ParseQuery(c.bytes);
    // A message the scan refuses must be refused by both readers, and neither result may be
    // dereferenced afterwards.
    if (!scan) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    EXPECT_EQ(scan->question_count, c.questions);
    ASSERT_EQ(all.size(), c.questions);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->questions.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].name, parsed->questions[i].name);
      EXPECT_EQ(all[i].wire, parsed->questions[i].wire);
      EXPECT_EQ(all[i].type, parsed->questions[i].type);
    }
    if (c.questions == 0) continue;
    if (!c.first.empty()) {
      EXPECT_EQ(all[0].name, c.first);
    }
    // The scan itself keeps the first question: with types 1 and 28 in the two-question case it
    // must report 1.
    EXPECT_EQ(scan->type, c.type);
    EXPECT_EQ(NameText(scan->name_wire()), all[0].name);
    EXPECT_EQ(scan->id, parsed->id);
    EXPECT_EQ(scan->recursion_desired, parsed->recursion_desired);
    EXPECT_EQ(scan->checking_disabled, parsed->checking_disabled);
  }
  // The longest name is 255 bytes in wire form.
  auto longest_scan = ScanMessage(Join({query, longest}));
  ASSERT_TRUE(longest_scan);
  EXPECT_EQ(longest_scan->wire_size, 255);
}

}  // namespace
}  // namespace brim::dns
