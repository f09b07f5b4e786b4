/*
 * Turns DNS wire bytes into plain data and builds replies back into wire bytes, using ldns for
 * both directions. Apart from FormatQuestions, the public functions parse their input afresh
 * through Parse, so no ldns object outlives a call and no state is shared between calls. The two
 * builders start from the skeleton made by ReplyTo and finish in Wire. Failure is reported in the
 * return value: nullopt, false or an empty byte vector.
 */
#include "daemon/service/dns/message.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// ldns redefines `bool` in C++; it must come after every other header.
extern "C" {
#include <ldns/ldns.h>
}

namespace brim::dns {
namespace {

// Frees the packet together with the records it holds, so anything pushed into a Packet needs no
// release of its own.
struct PacketFree {
  void operator()(ldns_pkt* pkt) const { ldns_pkt_free(pkt); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;

// Gives a null Packet for bytes that cannot be used: an empty span, a malformed message or one
// over kMessageSize, so 4096 bytes are still read and 4097 are refused.
Packet Parse(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMessageSize) return nullptr;
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, bytes.data(), bytes.size()) != LDNS_STATUS_OK) {
    if (pkt != nullptr) ldns_pkt_free(pkt);
    return nullptr;
  }
  return Packet(pkt);
}

// A missing name and a failed conversion both come out as an empty string, so callers need no null
// check.
std::string Text(const ldns_rdf* rdf) {
  if (rdf == nullptr) return "";
  char* text = ldns_rdf2str(rdf);
  std::string out = text == nullptr ? std::string() : std::string(text);
  free(text);  // NOLINT(cppcoreguidelines-no-malloc): allocated by ldns
  return out;
}

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// above 127 would become where char is signed.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// When serialization fails the result stays empty, which the builders pass on as their own failure
// value; freeing a null buffer is harmless.
std::vector<uint8_t> Wire(const ldns_pkt* pkt) {
  std::vector<uint8_t> out;
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt, &size) == LDNS_STATUS_OK) out.assign(wire, wire + size);
  free(wire);  // NOLINT(cppcoreguidelines-no-malloc): allocated by ldns
  return out;
}

// The reply skeleton to `query`, carrying its first question; nullptr without one.
Packet ReplyTo(const ldns_pkt* query, uint8_t rcode) {
  const ldns_rr_list* questions = ldns_pkt_question(query);
  if (questions == nullptr || ldns_rr_list_rr_count(questions) == 0) return nullptr;
  Packet reply(ldns_pkt_new());
  if (!reply) return nullptr;
  ldns_pkt_set_id(reply.get(), ldns_pkt_id(query));
  ldns_pkt_set_qr(reply.get(), true);
  ldns_pkt_set_opcode(reply.get(), ldns_pkt_get_opcode(query));
  if (ldns_pkt_get_opcode(query) == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(reply.get(), ldns_pkt_rd(query));
    ldns_pkt_set_cd(reply.get(), ldns_pkt_cd(query));
  }
  ldns_pkt_set_rcode(reply.get(), rcode);
  // The packet takes ownership of what is pushed into it, so the question must be a copy; pushing
  // the query's own record would have both packets free it.
  ldns_rr* question = ldns_rr_clone(ldns_rr_list_rr(questions, 0));
  if (question == nullptr) return nullptr;
  ldns_rr_set_question(question, true);
  ldns_pkt_push_rr(reply.get(), LDNS_SECTION_QUESTION, question);
  return reply;
}

}  // namespace

// Checks only that the message parses. A message without questions still yields a Query, with an
// empty list, and responses are accepted too, so callers must look at `questions` and `response`
// themselves.
std::optional<Query> ParseQuery(std::span<const uint8_t> bytes) {
  Packet pkt = Parse(bytes);
  if (!pkt) return std::nullopt;
  Query query;
  query.id = ldns_pkt_id(pkt.get());
  query.response = ldns_pkt_qr(pkt.get());
  query.opcode = static_cast<uint8_t>(ldns_pkt_get_opcode(pkt.get()));
  query.recursion_desired = ldns_pkt_rd(pkt.get());
  query.checking_disabled = ldns_pkt_cd(pkt.get());
  const ldns_rr_list* questions = ldns_pkt_question(pkt.get());
  size_t count = questions == nullptr ? 0 : ldns_rr_list_rr_count(questions);
  for (size_t i = 0; i < count; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(questions, i);
    query.questions.push_back(Question{Text(ldns_rr_owner(rr)),
                                       static_cast<uint16_t>(ldns_rr_get_type(rr)),
                                       static_cast<uint16_t>(ldns_rr_get_class(rr))});
  }
  return query;
}

// The result is empty when the query does not parse, has no question or cannot be serialized. For
// a query with id 7 and rcode 3, the reply has id 7, the same first question, rcode 3 and no
// answer.
std::vector<uint8_t> BuildEmptyReply(std::span<const uint8_t> query_bytes, uint8_t rcode) {
  Packet query = Parse(query_bytes);
  if (!query) return {};
  Packet reply = ReplyTo(query.get(), rcode);
  return reply ? Wire(reply.get()) : std::vector<uint8_t>{};
}

// The answer is an A record whatever type was asked for, so the caller must choose this only for
// questions it fits.
std::vector<uint8_t> BuildAddressReply(std::span<const uint8_t> query_bytes,
                                       const std::string& ipv4, uint32_t ttl) {
  Packet query = Parse(query_bytes);
  if (!query) return {};
  Packet reply = ReplyTo(query.get(), LDNS_RCODE_NOERROR);
  if (!reply) return {};
  // Text that is not an IPv4 address gives null here, before any record exists that would have to
  // be freed.
  ldns_rdf* address = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_A, ipv4.c_str());
  if (address == nullptr) return {};
  ldns_rr* record = ldns_rr_new();
  if (record == nullptr) {
    // No record owns the address yet, so it has to be released by hand on this path.
    ldns_rdf_deep_free(address);
    return {};
  }
  // Index 0 is valid because ReplyTo returned a packet, which it does only when the query has a
  // question.
  const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(query.get()), 0);
  ldns_rr_set_owner(record, ldns_rdf_clone(ldns_rr_owner(question)));
  ldns_rr_set_type(record, LDNS_RR_TYPE_A);
  ldns_rr_set_class(record, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(record, ttl);
  // Ownership moves in two steps: the address goes to the record, then the record to the reply,
  // whose Packet frees them all on return.
  ldns_rr_push_rdf(record, address);
  ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ANSWER, record);
  return Wire(reply.get());
}

// Malformed replies, queries and foreign ids simply count as no answer. A reply naming
// "Example.COM." matches a question for "example.com.", as both sides are lowered before
// comparison.
bool AnswersQuestion(std::span<const uint8_t> reply, uint16_t id, const Question& question) {
  Packet pkt = Parse(reply);
  if (!pkt || !ldns_pkt_qr(pkt.get()) || ldns_pkt_id(pkt.get()) != id) return false;
  const ldns_rr_list* questions = ldns_pkt_question(pkt.get());
  if (questions == nullptr || ldns_rr_list_rr_count(questions) == 0) return false;
  const ldns_rr* first = ldns_rr_list_rr(questions, 0);
  return static_cast<uint16_t>(ldns_rr_get_type(first)) == question.type &&
         static_cast<uint16_t>(ldns_rr_get_class(first)) == question.klass &&
         Lower(Text(ldns_rr_owner(first))) == Lower(question.name);
}

std::string FormatQuestions(const std::vector<Question>& questions) {
  std::string out = "[";
  for (size_t i = 0; i < questions.size(); ++i) {
    if (i > 0) out += ' ';
    out += "{Name:" + questions[i].name + " Qtype:" + std::to_string(questions[i].type) +
           " Qclass:" + std::to_string(questions[i].klass) + "}";
  }
  return out + "]";
}

}  // namespace brim::dns
