// GB18030 and GBK through glibc's iconv.
#include <iconv.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/text.h"

namespace brim::platform {

namespace {

// `what` names the direction in the error: "to GBK", "from GB18030".
Result<std::string> Convert(const char* to, const char* from, std::string_view in,
                            const std::string& what) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    const int err = errno;
    return MakeError(std::string("encoding: iconv_open ") + from + " -> " + to + ": " +
                         std::generic_category().message(err),
                     err);
  }
  std::string out;
  std::vector<char> buffer(4096);
  // iconv takes a non-const input pointer; it does not write through it.
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  Result<std::string> result = std::string();
  // Each round either consumes input or empties a full buffer, so the loop ends.
  while (true) {
    char* dst = buffer.data();
    size_t dst_left = buffer.size();
    const size_t rc = ::iconv(cd, src_left > 0 ? &src : nullptr, &src_left, &dst, &dst_left);
    const int err = errno;
    out.append(buffer.data(), buffer.size() - dst_left);
    if (rc != static_cast<size_t>(-1)) {
      if (src_left == 0) break;
      continue;
    }
    if (err == E2BIG) continue;
    result = MakeError(
        "encoding: cannot convert byte " + std::to_string(in.size() - src_left) + " " + what, err);
    break;
  }
  ::iconv_close(cd);
  if (!result.ok()) return result;
  return out;
}

}  // namespace

Result<std::string> Gb18030ToUtf8(std::string_view bytes) {
  return Convert("UTF-8", "GB18030", bytes, "from GB18030");
}

Result<std::string> Utf8ToGbk(std::string_view text) {
  return Convert("GBK", "UTF-8", text, "to GBK");
}

}  // namespace brim::platform
