/*
 * Reads, writes, lists and deletes keys and values under HKEY_LOCAL_MACHINE, taking paths and
 * names as UTF-8. OpenKey and CreateKey turn a path into an open handle and pass it to Win32Key,
 * which owns it until Close or destruction. Failed reads, writes and listings come back as errors
 * that name the operation and the path. DeleteTree works on handles of its own and needs no
 * Win32Key.
 */
#include <windows.h>

#include <cstring>

#include "platform/win32/win32_backends.h"

namespace brim::platform::win32 {

namespace {

// Part of the access mask of each open and create, so a 32-bit process reaches the same keys as a
// 64-bit one instead of the redirected ones.
constexpr REGSAM kView = KEY_WOW64_64KEY;

class Win32Key final : public RegistryKey {
 public:
  Win32Key(std::string path, HKEY key) : path_(std::move(path)), key_(key) {}
  ~Win32Key() override { Close(); }

  const std::string& Path() const override { return path_; }

  // Asks for the size first, then reads into a buffer made for it. If the value grows between the
  // two calls, the second one fails and the caller gets that error.
  Result<RegistryValue> GetValue(const std::string& name) override {
    if (key_ == nullptr) return MakeError("registry key closed");
    const std::wstring wname = Wide(name);
    DWORD type = 0;
    DWORD size = 0;
    LONG rc = ::RegQueryValueExW(key_, wname.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return SystemError("read " + path_ + "\\" + name, rc);
    std::vector<BYTE> data(size + 2 * sizeof(wchar_t), 0);  // room for missing terminators
    rc = ::RegQueryValueExW(key_, wname.c_str(), nullptr, &type, data.data(), &size);
    if (rc != ERROR_SUCCESS) return SystemError("read " + path_ + "\\" + name, rc);
    RegistryValue value;
    const auto* chars = reinterpret_cast<const wchar_t*>(data.data());
    // Whole UTF-16 units only: an odd last byte is dropped, so 7 bytes give 3 units.
    const size_t count = size / sizeof(wchar_t);
    switch (type) {
      case REG_SZ:
      case REG_EXPAND_SZ: {
        // The stored size may or may not include a terminator; trimming the trailing NULs makes
        // both forms read the same.
        std::wstring_view text(chars, count);
        while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
        value.type = type == REG_SZ ? RegistryValueType::kString : RegistryValueType::kExpandString;
        value.text = Utf8(text);
        break;
      }
      case REG_MULTI_SZ: {
        value.type = RegistryValueType::kMultiString;
        size_t start = 0;
        // Each NUL closes one string. For a, NUL, b, NUL, NUL it adds "a" at i = 1 and "b" at i =
        // 3; at i = 4 start is 4 as well, which ends the list.
        for (size_t i = 0; i < count; ++i) {
          if (chars[i] != L'\0') continue;
          if (i == start) break;  // the empty string that ends the list
          value.strings.push_back(Utf8(std::wstring_view(chars + start, i - start)));
          start = i + 1;
        }
        // A last string stored without its NUL is still returned: for a, NUL, b the loop leaves
        // start at 2 while count is 3.
        if (start < count && chars[count - 1] != L'\0') {
          value.strings.push_back(Utf8(std::wstring_view(chars + start, count - start)));
        }
        break;
      }
      case REG_DWORD:
        // The registry does not tie the size to the type, so a value marked REG_DWORD can hold
        // fewer than four bytes.
        if (size < sizeof(DWORD)) return MakeError("read " + path_ + "\\" + name + ": short DWORD");
        value.type = RegistryValueType::kDword;
        std::memcpy(&value.dword, data.data(), sizeof(DWORD));
        break;
      default:
        return MakeError("read " + path_ + "\\" + name + ": unsupported value type " +
                         std::to_string(type));
    }
    return value;
  }

  Status SetString(const std::string& name, const std::string& value) override {
    const std::wstring text = Wide(value);
    // The size is in bytes and includes the terminator: "abc" is stored as 8 bytes.
    return Set(name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  }

  Status SetMultiString(const std::string& name, const std::vector<std::string>& value) override {
    std::wstring block;
    for (const std::string& item : value) {
      // An empty item would read back as the end of the list, and an embedded NUL would split its
      // item in two. Either one refuses the whole write before anything is stored.
      if (item.empty() || item.find('\0') != std::string::npos)
        return MakeError("write " + path_ + "\\" + name + ": empty string or NUL in list");
      block += Wide(item);
      block.push_back(L'\0');
    }
    // Ends the list. An empty list is stored as this single NUL and reads back as no strings.
    block.push_back(L'\0');
    return Set(name, REG_MULTI_SZ, block.data(), block.size() * sizeof(wchar_t));
  }

  Status SetDword(const std::string& name, uint32_t value) override {
    const DWORD data = value;
    return Set(name, REG_DWORD, &data, sizeof data);
  }

  Status DeleteValue(const std::string& name) override {
    if (key_ == nullptr) return MakeError("registry key closed");
    const LONG rc = ::RegDeleteValueW(key_, Wide(name).c_str());
    if (rc != ERROR_SUCCESS) return SystemError("delete " + path_ + "\\" + name, rc);
    return Ok();
  }

  Result<std::vector<std::string>> SubKeyNames() override {
    if (key_ == nullptr) return MakeError("registry key closed");
    std::vector<std::string> names;
    for (DWORD index = 0;; ++index) {
      wchar_t name[256];
      // Goes in as the buffer size with the terminator and comes out as the name length without
      // it, so it must be set again for each key. Key names have at most 255 characters.
      DWORD length = 256;
      const LONG rc =
          ::RegEnumKeyExW(key_, index, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) return SystemError("list " + path_, rc);
      names.push_back(Utf8(std::wstring_view(name, length)));
    }
    return names;
  }

  Result<std::vector<std::string>> ValueNames() override {
    if (key_ == nullptr) return MakeError("registry key closed");
    std::vector<std::string> names;
    // Value names can be far longer than key names: up to 16383 characters, plus the terminator.
    std::vector<wchar_t> name(16384);
    for (DWORD index = 0;; ++index) {
      DWORD length = static_cast<DWORD>(name.size());
      const LONG rc =
          ::RegEnumValueW(key_, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) return SystemError("list values of " + path_, rc);
      names.push_back(Utf8(std::wstring_view(name.data(), length)));
    }
    return names;
  }

  // Clearing the handle turns a second Close, or the destructor after it, into a no-op, and makes
  // later reads and writes return "registry key closed".
  void Close() override {
    if (key_ != nullptr) {
      ::RegCloseKey(key_);
      key_ = nullptr;
    }
  }

 private:
  Status Set(const std::string& name, DWORD type, const void* data, size_t size) {
    if (key_ == nullptr) return MakeError("registry key closed");
    const LONG rc = ::RegSetValueExW(key_, Wide(name).c_str(), 0, type,
                                     static_cast<const BYTE*>(data), static_cast<DWORD>(size));
    if (rc != ERROR_SUCCESS) return SystemError("write " + path_ + "\\" + name, rc);
    return Ok();
  }

  std::string path_;
  HKEY key_;
};

std::unique_ptr<RegistryKey> Wrap(const std::string& path, HKEY key) {
  return std::make_unique<Win32Key>(path, key);
}

}  // namespace

// Success does not promise write access: after the read-only fallback, setting or deleting a value
// on the returned key fails with the system's error.
Result<std::unique_ptr<RegistryKey>> Win32Registry::OpenKey(const std::string& path) {
  const std::wstring wpath = Wide(path);
  HKEY key = nullptr;
  LONG rc =
      ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, wpath.c_str(), 0, KEY_READ | KEY_WRITE | kView, &key);
  if (rc == ERROR_ACCESS_DENIED) {
    // Keys we may only read (without administrator rights) still open for reading.
    rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, wpath.c_str(), 0, KEY_READ | kView, &key);
  }
  if (rc != ERROR_SUCCESS) return SystemError("open HKLM\\" + path, rc);
  return Wrap(path, key);
}

// Opens the key if it already exists. Unlike OpenKey it has no read-only fallback, so it fails
// without write access.
Result<std::unique_ptr<RegistryKey>> Win32Registry::CreateKey(const std::string& path) {
  HKEY key = nullptr;
  const LONG rc =
      ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_READ | KEY_WRITE | kView, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return SystemError("create HKLM\\" + path, rc);
  return Wrap(path, key);
}

// Splits the path into a parent to open and a last name to delete below it: "A\B\" loses its
// trailing backslash, then gives parent "A" and name "B".
Status Win32Registry::DeleteTree(const std::string& path) {
  std::string trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '\\') trimmed.pop_back();
  const size_t cut = trimmed.rfind('\\');
  const std::string parent_path = cut == std::string::npos ? "" : trimmed.substr(0, cut);
  const std::string name = cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
  // Reached for an empty path or one made only of backslashes.
  if (name.empty()) return MakeError("delete HKLM\\: refusing to delete the hive");
  HKEY parent = nullptr;
  // An empty parent path opens HKEY_LOCAL_MACHINE itself, which is how a path without a backslash
  // is handled.
  LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(parent_path).c_str(), 0,
                            KEY_ALL_ACCESS | kView, &parent);
  if (rc != ERROR_SUCCESS) return SystemError("delete HKLM\\" + path, rc);
  // RegDeleteTreeW on a missing subkey succeeds on some systems: check first.
  HKEY probe = nullptr;
  rc = ::RegOpenKeyExW(parent, Wide(name).c_str(), 0, KEY_READ | kView, &probe);
  if (rc != ERROR_SUCCESS) {
    ::RegCloseKey(parent);
    return SystemError("delete HKLM\\" + path, rc);
  }
  ::RegCloseKey(probe);
  rc = ::RegDeleteTreeW(parent, Wide(name).c_str());
  ::RegCloseKey(parent);
  if (rc != ERROR_SUCCESS) return SystemError("delete HKLM\\" + path, rc);
  return Ok();
}

}  // namespace brim::platform::win32
