#include "daemon/service/dns/message.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// ldns redefines `bool` in C++; it must come after every other header.
#include "platform/ldns.h"

namespace brim::dns {
namespace {

// Frees the packet together with the records it holds, so anything pushed into a Packet needs no
// release of its own.
struct PacketFree {
  void operator()(ldns_pkt* pkt) const { ldns_pkt_free(pkt); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;

struct RecordFree {
  void operator()(ldns_rr* rr) const { ldns_rr_free(rr); }
};
using Record = std::unique_ptr<ldns_rr, RecordFree>;

// A message as far as the resolver reads it: the header and the questions.
struct Message {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;
  bool recursion_desired = false;
  bool checking_disabled = false;
  std::vector<Record> questions;
  // No answer or authority record, and nothing but EDNS options among the additional ones.
  bool bare = true;
};

// Every record is read, so a malformed message is refused whole, but only the questions are
// kept. Not ldns_wire2pkt: of several TSIG records it keeps the last and loses the others.
std::optional<Message> Read(std::span<const uint8_t> bytes) {
  if (bytes.size() < LDNS_HEADER_SIZE || bytes.size() > kMessageSize) return std::nullopt;
  const uint8_t* wire = bytes.data();
  Message message;
  message.id = LDNS_ID_WIRE(wire);
  message.response = LDNS_QR_WIRE(wire) != 0;
  message.opcode = static_cast<uint8_t>(LDNS_OPCODE_WIRE(wire));
  message.recursion_desired = LDNS_RD_WIRE(wire) != 0;
  message.checking_disabled = LDNS_CD_WIRE(wire) != 0;
  const std::array<std::pair<ldns_pkt_section, uint16_t>, 4> sections = {{
      {LDNS_SECTION_QUESTION, LDNS_QDCOUNT(wire)},
      {LDNS_SECTION_ANSWER, LDNS_ANCOUNT(wire)},
      {LDNS_SECTION_AUTHORITY, LDNS_NSCOUNT(wire)},
      {LDNS_SECTION_ADDITIONAL, LDNS_ARCOUNT(wire)},
  }};
  size_t pos = LDNS_HEADER_SIZE;
  for (const auto& [section, count] : sections) {
    for (uint16_t i = 0; i < count; ++i) {
      ldns_rr* raw = nullptr;
      if (ldns_wire2rr(&raw, wire, bytes.size(), &pos, section) != LDNS_STATUS_OK) {
        return std::nullopt;
      }
      Record record(raw);
      if (section == LDNS_SECTION_QUESTION) {
        message.questions.push_back(std::move(record));
      } else if (section != LDNS_SECTION_ADDITIONAL ||
                 ldns_rr_get_type(record.get()) != LDNS_RR_TYPE_OPT) {
        message.bare = false;
      }
    }
  }
  return message;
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

std::span<const uint8_t> WireOf(const ldns_rdf* rdf) {
  if (rdf == nullptr) return {};
  return {ldns_rdf_data(rdf), ldns_rdf_size(rdf)};
}

// Names in wire form, equal but for ASCII letter case (label lengths, at most 63, are never
// letters), as their presentation forms compared in lower case would be.
bool SameName(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  auto lower = [](uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](uint8_t x, uint8_t y) { return lower(x) == lower(y); });
}

// The wire form of `pkt` with `opcode` written into its header: ldns keeps the opcode as an
// enumeration of the assigned codes only, which cannot hold every code a query may carry.
std::vector<uint8_t> Wire(const ldns_pkt* pkt, uint8_t opcode) {
  std::vector<uint8_t> out;
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt, &size) == LDNS_STATUS_OK) out.assign(wire, wire + size);
  free(wire);  // NOLINT(cppcoreguidelines-no-malloc): allocated by ldns
  if (out.size() >= LDNS_HEADER_SIZE) {
    out[2] = static_cast<uint8_t>((out[2] & ~LDNS_OPCODE_MASK) |
                                  ((opcode << LDNS_OPCODE_SHIFT) & LDNS_OPCODE_MASK));
  }
  return out;
}

// The reply skeleton to `query`, carrying its first question; nullptr without one. Its opcode
// is set by Wire().
Packet ReplyTo(const Message& query, uint8_t rcode) {
  if (query.questions.empty()) return nullptr;
  Packet reply(ldns_pkt_new());
  if (!reply) return nullptr;
  ldns_pkt_set_id(reply.get(), query.id);
  ldns_pkt_set_qr(reply.get(), true);
  if (query.opcode == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(reply.get(), query.recursion_desired);
    ldns_pkt_set_cd(reply.get(), query.checking_disabled);
  }
  ldns_pkt_set_rcode(reply.get(), rcode);
  ldns_rr* question = ldns_rr_clone(query.questions.front().get());
  if (question == nullptr) return nullptr;
  ldns_rr_set_question(question, true);
  ldns_pkt_push_rr(reply.get(), LDNS_SECTION_QUESTION, question);
  return reply;
}

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 255;  // wire bytes, root label included
constexpr uint16_t kTypeOpt = 41;

uint16_t Word(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Reads the name at `pos` into `out` (uncompressed, at most kMaxName bytes) and moves `pos` past
// it. Bounded: a label moves forward in the name, and a chain of more pointers than the message
// has bytes must come back to one of them, which is a loop.
bool ReadName(std::span<const uint8_t> bytes, size_t& pos, uint8_t* out, size_t& out_size) {
  const size_t max = bytes.size();
  size_t at = pos;
  size_t after = 0;  // where the name ends in place, once a pointer was followed
  size_t hops = 0;
  size_t size = 0;
  for (;;) {
    if (at >= max) return false;
    const uint8_t length = bytes[at];
    if ((length & 0xC0) == 0xC0) {
      if (at + 2 > max) return false;
      const size_t target = Word(bytes, at) & 0x3FFF;
      if (after == 0) after = at + 2;
      if (target == 0 || target >= max || ++hops > max) return false;
      at = target;
      continue;
    }
    if (length == 0) {
      out[size++] = 0;
      out_size = size;
      pos = after != 0 ? after : at + 1;
      return true;
    }
    if (length > kMaxLabel || at + 1 + length > max) return false;
    if (size + 1 + length >= kMaxName) return false;  // the root label still needs its byte
    std::memcpy(out + size, bytes.data() + at, 1 + length);
    size += 1 + length;
    at += 1 + length;
  }
}

}  // namespace

std::optional<Query> ParseQuery(std::span<const uint8_t> bytes) {
  auto message = Read(bytes);
  if (!message) return std::nullopt;
  Query query;
  query.id = message->id;
  query.response = message->response;
  query.opcode = message->opcode;
  query.recursion_desired = message->recursion_desired;
  query.checking_disabled = message->checking_disabled;
  for (const auto& rr : message->questions) {
    const ldns_rdf* owner = ldns_rr_owner(rr.get());
    const auto wire = WireOf(owner);
    query.questions.push_back(Question{Text(owner),
                                       static_cast<uint16_t>(ldns_rr_get_type(rr.get())),
                                       static_cast<uint16_t>(ldns_rr_get_class(rr.get())),
                                       std::vector<uint8_t>(wire.begin(), wire.end())});
  }
  return query;
}

std::vector<uint8_t> BuildEmptyReply(std::span<const uint8_t> query_bytes, uint8_t rcode) {
  auto query = Read(query_bytes);
  if (!query) return {};
  Packet reply = ReplyTo(*query, rcode);
  return reply ? Wire(reply.get(), query->opcode) : std::vector<uint8_t>{};
}

std::vector<uint8_t> BuildAddressReply(std::span<const uint8_t> query_bytes,
                                       const std::string& ipv4, uint32_t ttl) {
  auto query = Read(query_bytes);
  if (!query) return {};
  Packet reply = ReplyTo(*query, LDNS_RCODE_NOERROR);
  if (!reply) return {};
  ldns_rdf* address = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_A, ipv4.c_str());
  if (address == nullptr) return {};
  ldns_rr* record = ldns_rr_new();
  if (record == nullptr) {
    ldns_rdf_deep_free(address);
    return {};
  }
  ldns_rr_set_owner(record, ldns_rdf_clone(ldns_rr_owner(query->questions.front().get())));
  ldns_rr_set_type(record, LDNS_RR_TYPE_A);
  ldns_rr_set_class(record, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(record, ttl);
  ldns_rr_push_rdf(record, address);
  ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ANSWER, record);
  return Wire(reply.get(), query->opcode);
}

std::optional<Scan> ScanMessage(std::span<const uint8_t> bytes, std::vector<Question>* questions) {
  if (bytes.size() < kHeaderSize || bytes.size() > kMessageSize) return std::nullopt;
  Scan scan;
  scan.id = Word(bytes, 0);
  scan.response = (bytes[2] & 0x80) != 0;
  scan.opcode = static_cast<uint8_t>((bytes[2] >> 3) & 0x0F);
  scan.recursion_desired = (bytes[2] & 0x01) != 0;
  scan.checking_disabled = (bytes[3] & 0x10) != 0;
  scan.question_count = Word(bytes, 4);
  const uint16_t answers = Word(bytes, 6);
  const uint16_t authority = Word(bytes, 8);
  const uint16_t additional = Word(bytes, 10);
  scan.bare = answers == 0 && authority == 0;
  std::array<uint8_t, kMaxName> name{};
  size_t pos = kHeaderSize;
  for (uint32_t i = 0; i < scan.question_count; ++i) {
    size_t size = 0;
    if (!ReadName(bytes, pos, name.data(), size) || pos + 4 > bytes.size()) return std::nullopt;
    const uint16_t type = Word(bytes, pos);
    const uint16_t klass = Word(bytes, pos + 2);
    pos += 4;
    if (i == 0) {
      scan.type = type;
      scan.klass = klass;
      std::memcpy(scan.wire.data(), name.data(), size);
      scan.wire_size = static_cast<uint8_t>(size);
    }
    if (questions != nullptr) {
      std::span<const uint8_t> wire(name.data(), size);
      questions->push_back(
          Question{NameText(wire), type, klass, std::vector<uint8_t>(wire.begin(), wire.end())});
    }
  }
  const uint32_t records = uint32_t{answers} + authority + additional;
  for (uint32_t i = 0; i < records; ++i) {
    size_t size = 0;
    if (!ReadName(bytes, pos, name.data(), size) || pos + 10 > bytes.size()) return std::nullopt;
    const uint16_t type = Word(bytes, pos);
    const size_t data = Word(bytes, pos + 8);
    pos += 10;
    if (pos + data > bytes.size()) return std::nullopt;
    pos += data;
    if (i >= uint32_t{answers} + authority && type != kTypeOpt) scan.bare = false;
  }
  return scan;
}

std::string NameText(std::span<const uint8_t> wire) {
  if (wire.size() <= 1) return ".";
  std::string out;
  out.reserve(wire.size() + 1);
  size_t at = 0;
  while (at < wire.size() && wire[at] != 0) {
    const size_t length = wire[at];
    for (size_t i = at + 1; i <= at + length && i < wire.size(); ++i) {
      const uint8_t c = wire[i];
      if (c <= 0x20 || c >= 0x7F) {
        const std::array<char, 5> escaped = {'\\', static_cast<char>('0' + c / 100),
                                             static_cast<char>('0' + c / 10 % 10),
                                             static_cast<char>('0' + c % 10), 0};
        out += escaped.data();
      } else {
        if (c == '.' || c == ';' || c == '(' || c == ')' || c == '\\') out += '\\';
        out += static_cast<char>(c);
      }
    }
    out += '.';
    at += length + 1;
  }
  return out;
}

bool AnswersQuestion(std::span<const uint8_t> reply, uint16_t id, const Question& question) {
  auto scan = ScanMessage(reply);
  if (!scan || !scan->response || scan->id != id) return false;
  // A server may answer with only a response code and no question (FORMERR often does); any
  // code is an answer, but such a reply must carry no records of its own.
  if (scan->question_count == 0) return scan->bare;
  if (scan->type != question.type || scan->klass != question.klass) return false;
  if (!question.wire.empty()) return SameName(scan->name_wire(), question.wire);
  ldns_rdf* asked = ldns_dname_new_frm_str(question.name.c_str());
  const bool same = asked != nullptr && SameName(scan->name_wire(), WireOf(asked));
  ldns_rdf_deep_free(asked);
  return same;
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
