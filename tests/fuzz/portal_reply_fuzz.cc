// A portal reply body (up to the cap): decoded as the refresh reply and as the logout reply,
// and, wrapped as the refresh reply's "data", so the inner fields are reached without the fuzzer
// first having to learn the outer object.
#include <string>

#include "daemon/logger/logger.h"
#include "daemon/service/session/portal.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brim::fuzz::QuietLogging();
  const std::string_view input = brim::fuzz::Text(data, size);
  auto refresh = brim::session::DecodeRefreshTokenResp(input);
  auto base = brim::session::DecodeBaseHttpResp(input);
  // Both read "code" and "msg" from the same object the same way.
  if (refresh.ok() != base.ok()) __builtin_trap();
  if (refresh.ok()) {
    if (refresh->Code != base->Code || refresh->Msg != base->Msg) __builtin_trap();
    // What is logged of the portal's text can never end a log entry.
    const std::string logged = brim::logger::EscapeOutside(refresh->Msg);
    if (logged.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  }
  (void)brim::session::DecodeRefreshTokenResp(R"({"code":200,"data":)" + std::string(input) + "}");
  return 0;
}
