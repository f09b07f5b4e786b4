// The installer's one argument: base64 text of the JSON parameters.
#include "installer/params.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = brim::fuzz::Text(data, size);
  if (auto json = brim::installer::DecodeBase64(input); json) {
    (void)brim::installer::ParseServiceParams(*json);
  }
  // The JSON reader is also reached directly.
  (void)brim::installer::ParseServiceParams(input);
  return 0;
}
