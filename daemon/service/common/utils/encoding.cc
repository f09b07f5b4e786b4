/*
 * Converts text between UTF-8 and the Chinese encodings GB18030 and GBK through iconv. Both public
 * functions share one loop that collects the output in chunks, and a failed conversion returns an
 * error without the partial output.
 */
#include "daemon/service/common/utils/encoding.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace brim::utils {
namespace {

Result<std::string> convert(const char* to, const char* from, std::string_view in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return MakeError(std::string("iconv_open ") + from + " -> " + to + ": " + std::strerror(errno));
  }
  std::string out;
  std::vector<char> buf(4096);
  // iconv takes a non-const input pointer; it does not write through it.
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  Result<std::string> result = std::string();
  while (true) {
    char* dst = buf.data();
    size_t dst_left = buf.size();
    size_t rc = iconv(cd, src_left > 0 ? &src : nullptr, &src_left, &dst, &dst_left);
    out.append(buf.data(), buf.size() - dst_left);
    if (rc != static_cast<size_t>(-1)) {
      if (src_left == 0) break;
      continue;
    }
    // The buffer was full. Its content has already been appended, so the next round reuses it and
    // continues where the input stopped.
    if (errno == E2BIG) continue;
    // iconv leaves the input at the start of the bad sequence: with 3 bytes and 1 left, the error
    // names byte 2, counted from zero.
    size_t at = in.size() - src_left;
    result = MakeError(std::string(errno == EILSEQ ? "invalid byte sequence" : "incomplete input") +
                       " at byte " + std::to_string(at) + " converting " + from + " to " + to);
    break;
  }
  iconv_close(cd);
  if (!result.ok()) return result;
  return out;
}

}  // namespace

Result<std::string> Gb18030ToUtf8(std::string_view bytes) {
  return convert("UTF-8", "GB18030", bytes);
}

Result<std::string> Utf8ToGbk(std::string_view text) { return convert("GBK", "UTF-8", text); }

}  // namespace brim::utils
