#include "daemon/service/dns/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/daemon/service/dns/dns_peer.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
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
constexpr uint16_t kTypeOpt = 41;

Bytes Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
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

const Bytes kTsig = RecordBytes("", kTypeTsig, 255);
const Bytes kAddress = {192, 0, 2, 7};

TEST(MessageTest, MalformedMessagesAreRefusedAndNothingLeaks) {
  Bytes oversized = Join({Header(1, 0x0100, 1, 0, 0, 0), QuestionBytes("www.example.org")});
  oversized.resize(kMessageSize + 1);
  struct Case {
    const char* name;
    Bytes bytes;
    bool parses;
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
         b.pop_back();
         return b;
       }(),
       false},
      {"larger than a message", oversized, false},
  };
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
    EXPECT_EQ(BuildEmptyReply(c.bytes, 3).empty(), c.questions == 0);
  }
#ifdef BRIM_TEST_LEAK_CHECK
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST(MessageTest, WhatCountsAsTheReplyToAQuery) {
  const Question asked{"www.example.org.", 1, 1};
  const uint16_t id = 0x4242;
  // Flags: response, recursion desired and available, and the code in the low bits.
  auto flags = [](uint16_t rcode) { return static_cast<uint16_t>(0x8180 | rcode); };
  const Bytes question = QuestionBytes("www.example.org");
  const Bytes answer = RecordBytes("www.example.org", 1, 1, kAddress);
  struct Case {
    const char* name;
    Bytes reply;
    bool answers;
  };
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
  for (const Question& held : {asked, read->questions.front()}) {
    SCOPED_TRACE(held.wire.empty() ? "question from text" : "question read from the query");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(AnswersQuestion(c.reply, id, held), c.answers);
    }
  }
}

}  // namespace
}  // namespace brim::dns
