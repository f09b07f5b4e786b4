# cmake -DRULESET_FILE=.. -DRULESET_KEY=.. -DOUTPUT=.. -DOPENSSL=.. -P EncipherRuleset.cmake
# Enciphers the rule set (AES-128-CBC, PKCS#7 padding, the key also as IV) and writes a C++
# source holding the base64 cipher text.
foreach(var RULESET_FILE RULESET_KEY OUTPUT OPENSSL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EncipherRuleset: ${var} is not set")
  endif()
endforeach()
string(LENGTH "${RULESET_KEY}" key_length)
if(NOT key_length EQUAL 16)
  message(FATAL_ERROR "EncipherRuleset: the key must be 16 characters")
endif()
string(HEX "${RULESET_KEY}" key_hex)
execute_process(
  COMMAND ${OPENSSL} enc -aes-128-cbc -e -K ${key_hex} -iv ${key_hex} -base64 -A
          -in ${RULESET_FILE}
  OUTPUT_VARIABLE cipher
  ERROR_VARIABLE cipher_error
  RESULT_VARIABLE cipher_rc)
if(NOT cipher_rc EQUAL 0)
  message(FATAL_ERROR "EncipherRuleset: openssl failed: ${cipher_error}")
endif()
string(STRIP "${cipher}" cipher)

# Split into short literals so no compiler meets an over-long string literal.
string(LENGTH "${cipher}" cipher_length)
set(literals "")
set(pos 0)
while(pos LESS cipher_length)
  string(SUBSTRING "${cipher}" ${pos} 512 piece)
  string(APPEND literals "    \"${piece}\"\n")
  math(EXPR pos "${pos} + 512")
endwhile()
if(literals STREQUAL "")
  set(literals "    \"\"\n")
endif()

file(WRITE ${OUTPUT}
"// Generated at build time from the rule set; do not edit.
#include <string_view>

namespace brim::baseline {
namespace {
constexpr char kCipherText[] =
${literals};
constexpr char kKey[] = \"${RULESET_KEY}\";
}  // namespace

std::string_view BuiltinRuleSetCipherText() { return {kCipherText, sizeof(kCipherText) - 1}; }
std::string_view BuiltinRuleSetKey() { return {kKey, sizeof(kKey) - 1}; }

}  // namespace brim::baseline
")
