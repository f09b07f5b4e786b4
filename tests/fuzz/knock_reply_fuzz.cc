// A knock reply datagram: decoded, then applied to the shared state as the knock does.
#include "daemon/service/session/knock.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brim::fuzz::QuietLogging();
  brim::session::SecurityAuthMessage message;
  auto response = brim::session::decodeSecurityAuthReply(brim::fuzz::Text(data, size), message);
  if (response.ok()) (void)brim::session::applySecurityAuthResponse(*response);
  return 0;
}
