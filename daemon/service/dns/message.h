// DNS messages as the local resolver needs them: a query read into plain data, the two replies
// it makes itself, and the check that an upstream reply answers the query it was sent for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brim::dns {

// The largest message the resolver reads or relays.
inline constexpr std::size_t kMessageSize = 4096;

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint8_t kRcodeNameError = 3;

struct Question {
  std::string name;  // presentation form as received, with its trailing dot
  uint16_t type = 0;
  uint16_t klass = 0;
  // The name's uncompressed wire form as read; empty when the question was made from `name`.
  // Replies are matched against it without turning names into text.
  std::vector<uint8_t> wire = {};
};

struct Query {
  uint16_t id = 0;
  bool response = false;  // the QR bit
  uint8_t opcode = 0;
  bool recursion_desired = false;
  bool checking_disabled = false;
  std::vector<Question> questions;
};

// The message read from `bytes` through ldns, every record checked to its data; nullopt when it
// is not a well-formed DNS message.
std::optional<Query> ParseQuery(std::span<const uint8_t> bytes);

// What forwarding needs of a message, read by hand without allocating: the header, the first
// question and whether the message carries records of its own. Every record's name and length
// are checked against the bytes, so a cut or looping message is refused whole; what a record's
// data holds is not looked at.
struct Scan {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;
  bool recursion_desired = false;
  bool checking_disabled = false;
  uint16_t question_count = 0;
  uint16_t type = 0;  // of the first question
  uint16_t klass = 0;
  // No answer or authority record, and nothing but EDNS options among the additional ones.
  bool bare = true;
  // The first question's name in uncompressed wire form, root label included.
  std::array<uint8_t, 255> wire{};
  uint8_t wire_size = 0;
  std::span<const uint8_t> name_wire() const { return {wire.data(), wire_size}; }
};

// The scan of `bytes`; nullopt when it is no message of at most kMessageSize bytes. With
// `questions`, every question is also read into it.
std::optional<Scan> ScanMessage(std::span<const uint8_t> bytes,
                                std::vector<Question>* questions = nullptr);

// A wire name in presentation form with its trailing dot ("." for the root), escaped as ldns
// writes names: "\DDD" outside printable ASCII, a backslash before . ; ( ) and itself.
std::string NameText(std::span<const uint8_t> wire);

// A reply to `query` (which has at least one question): same id and first question, response
// flag, opcode copied, recursion-desired and checking-disabled copied for a standard query.
// With `rcode` and no records.
std::vector<uint8_t> BuildEmptyReply(std::span<const uint8_t> query_bytes, uint8_t rcode);

// The same reply with one A record: owner = the first question's name as received, class IN,
// TTL `ttl`, address `ipv4` (dotted text).
std::vector<uint8_t> BuildAddressReply(std::span<const uint8_t> query_bytes,
                                       const std::string& ipv4, uint32_t ttl);

// True when `reply` is a response with id `id` whose first question equals `question` (name
// without regard to ASCII case, type and class), or with no question and no records.
bool AnswersQuestion(std::span<const uint8_t> reply, uint16_t id, const Question& question);

// Questions as "[{Name:a. Qtype:1 Qclass:1} {Name:b. Qtype:28 Qclass:1}]".
std::string FormatQuestions(const std::vector<Question>& questions);

}  // namespace brim::dns
