#include <windows.h>

#include <algorithm>
#include <optional>

#include "platform/text.h"
#include "platform/win32/win32_backends.h"

namespace brim::platform::win32 {

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

std::string ErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD size = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (size > 0 && buffer != nullptr) text = Utf8(std::wstring_view(buffer, size));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

Error SystemError(const std::string& what, unsigned long code) {
  return MakeError(what + ": " + ErrorText(code),
                   code == ERROR_KEY_DELETED ? kNotFound : static_cast<int>(code));
}

}  // namespace brim::platform::win32

namespace brim::platform {

namespace {

constexpr UINT kGbkCodePage = 936;

// GB18030 is code page 54936 on Windows. A system without it (Wine 8) decodes with GBK, the
// one- and two-byte subset, so only four-byte sequences fail there.
UINT Gb18030CodePage() {
  static const UINT code_page = ::IsValidCodePage(54936) ? 54936 : kGbkCodePage;
  return code_page;
}

// Wide text of `bytes` in `code_page`; nullopt when a byte sequence is not of that code page.
std::optional<std::wstring> Decode(UINT code_page, std::string_view bytes) {
  if (bytes.empty()) return std::wstring();
  const int size = ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(),
                                         static_cast<int>(bytes.size()), nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(),
                        static_cast<int>(bytes.size()), out.data(), size);
  return out;
}

// GBK bytes of `wide`; nullopt when a character has no GBK form (no best-fit stand-ins).
std::optional<std::string> EncodeGbk(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  BOOL used_default = FALSE;
  const int size =
      ::WideCharToMultiByte(kGbkCodePage, WC_NO_BEST_FIT_CHARS, wide.data(),
                            static_cast<int>(wide.size()), nullptr, 0, nullptr, &used_default);
  if (size <= 0 || used_default) return std::nullopt;
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(kGbkCodePage, WC_NO_BEST_FIT_CHARS, wide.data(),
                        static_cast<int>(wide.size()), out.data(), size, nullptr, &used_default);
  return out;
}

// Length of the UTF-8 sequence a lead byte starts (1 for a stray byte, which then fails).
size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Where conversion stops, for the error: the whole text failed, so walk it piece by piece.
size_t FirstBadUtf8ToGbk(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t length =
        std::min(Utf8Length(static_cast<unsigned char>(text[at])), text.size() - at);
    auto wide = Decode(CP_UTF8, text.substr(at, length));
    if (!wide || !EncodeGbk(*wide)) return at;
    at += length;
  }
  return at;
}

// GB18030 characters are 1, 2 or 4 bytes long: the first place where none of those decodes.
size_t FirstBadGb18030(std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    size_t step = 0;
    for (const size_t length : {size_t{1}, size_t{2}, size_t{4}}) {
      if (at + length <= bytes.size() && Decode(Gb18030CodePage(), bytes.substr(at, length))) {
        step = length;
        break;
      }
    }
    if (step == 0) return at;
    at += step;
  }
  return at;
}

}  // namespace

Result<std::string> Gb18030ToUtf8(std::string_view bytes) {
  auto wide = Decode(Gb18030CodePage(), bytes);
  if (!wide) {
    return MakeError(
        "encoding: cannot convert byte " + std::to_string(FirstBadGb18030(bytes)) + " from GB18030",
        ERROR_NO_UNICODE_TRANSLATION);
  }
  return win32::Utf8(*wide);
}

Result<std::string> Utf8ToGbk(std::string_view text) {
  auto wide = Decode(CP_UTF8, text);
  std::optional<std::string> gbk;
  if (wide) gbk = EncodeGbk(*wide);
  if (!gbk) {
    return MakeError(
        "encoding: cannot convert byte " + std::to_string(FirstBadUtf8ToGbk(text)) + " to GBK",
        ERROR_NO_UNICODE_TRANSLATION);
  }
  return std::move(*gbk);
}

}  // namespace brim::platform
