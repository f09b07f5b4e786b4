// The registry emulated as a directory tree; the encoding is described in posix_backends.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <system_error>

#include "platform/posix/posix_backends.h"
#include "platform/strings.h"

namespace brim::platform::posix {

namespace fs = std::filesystem;

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

bool LessNoCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return AsciiLower(x) < AsciiLower(y); });
}

// Writes a name so it stays one harmless file name (see posix_backends.h).
std::string EncodeName(const std::string& name, bool escape_leading) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    // The cast matters where char is signed: a byte of 0x80 or more would be negative, pass the `<
    // 0x20` test and give a negative index into the digit table.
    const auto c = static_cast<unsigned char>(name[i]);
    // Key folders escape a first '.' or '@', because scans skip dot names and take '@' as the mark
    // of a value file. A key "@x" becomes "%40x". Value names go without this, since their file
    // name already starts with '@'.
    const bool leading = escape_leading && i == 0 && (c == '.' || c == '@');
    // The '%' itself is escaped too, so decoding gives the same name back: "a/b" is stored as
    // "a%2Fb" and "a%2Fb" as "a%252Fb".
    if (c == '%' || c == '/' || c < 0x20 || c == 0x7f || leading) {
      out.push_back('%');
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A '%' not followed by two hex digits is kept as it is (a folder a script made by hand).
std::string DecodeName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    // Both digits must lie inside the name, so "50%" keeps its percent sign while "%2F" becomes a
    // slash.
    if (name[i] == '%' && i + 2 < name.size()) {
      const int hi = HexValue(name[i + 1]);
      const int lo = HexValue(name[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(name[i]);
  }
  return out;
}

// ENOENT is turned into kNotFound, so callers can test one code for absence whether it came from a
// lookup or from a system call.
Error ErrnoError(const std::string& what, int err) {
  return MakeError(what + ": " + std::generic_category().message(err),
                   err == ENOENT ? kNotFound : err);
}

Error NotFound(const std::string& what) { return MakeError(what, kNotFound); }

// symlink_status does not follow links, so a link to a directory is not taken for a key. A missing
// path gives false instead of an exception.
bool IsRealDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

enum class EntryKind { kKey, kValue };

// Finds the entry of `dir` whose name matches `name` without regard to case; an exact match wins
// over others (two folders differing only in case can be made by hand).
std::optional<fs::path> FindEntry(const fs::path& dir, const std::string& name, EntryKind kind) {
  // The kind decides the form on disk: keys are plain directories, values are regular files with
  // '@' before the encoded name. A key and a value of the same name can therefore share one
  // folder.
  const std::string exact =
      kind == EntryKind::kKey ? EncodeName(name, true) : "@" + EncodeName(name, false);
  const fs::path exact_path = dir / exact;
  if (kind == EntryKind::kKey ? IsRealDirectory(exact_path) : IsRegularFile(exact_path)) {
    return exact_path;
  }
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    // Dot names are passed over, which also hides the temporary files of WriteFileAtomically.
    if (file.empty() || file[0] == '.') continue;
    if (kind == EntryKind::kKey) {
      if (file[0] == '@' || !IsRealDirectory(it->path())) continue;
      // The stored name is decoded before comparing, so a folder made by hand as "a%2fb" still
      // matches "a/b". If several names match, the first one the directory scan yields is used.
      if (EqualNoCase(DecodeName(file), name)) return it->path();
    } else {
      if (file[0] != '@' || !IsRegularFile(it->path())) continue;
      if (EqualNoCase(DecodeName(file.substr(1)), name)) return it->path();
    }
  }
  return std::nullopt;
}

Result<std::string> ReadWholeFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return ErrnoError("cannot read " + p.string(), errno == 0 ? ENOENT : errno);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

// Numbers the temporary files of this process. Together with the process id it keeps concurrent
// writers, also those of separate registry objects with separate mutexes, from sharing a temporary
// file.
std::atomic<unsigned> temp_counter{0};

// Replaces the file as a whole so a reader never sees half a value.
Status WriteFileAtomically(const fs::path& target, const std::string& data) {
  // The temporary file sits in the target's own folder because rename cannot move a file across
  // file systems.
  const fs::path temp = target.parent_path() / (".tmp-" + std::to_string(getpid()) + "-" +
                                                std::to_string(temp_counter.fetch_add(1)));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoError("cannot write " + target.string(), errno);
  size_t written = 0;
  // write may take only part of the data, so the loop goes on from the bytes already written.
  // Empty data skips it and leaves an empty file.
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before the cleanup, as close and unlink may overwrite it.
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return ErrnoError("cannot write " + target.string(), err);
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return ErrnoError("cannot write " + target.string(), err);
  }
  return Ok();
}

std::string TypeName(RegistryValueType type) {
  switch (type) {
    case RegistryValueType::kString:
      return "REG_SZ";
    case RegistryValueType::kExpandString:
      return "REG_EXPAND_SZ";
    case RegistryValueType::kMultiString:
      return "REG_MULTI_SZ";
    case RegistryValueType::kDword:
      return "REG_DWORD";
  }
  return "REG_SZ";
}

// The first line of a value file names the type and everything after it is data. `where` serves
// only the error messages.
Result<RegistryValue> ParseValueFile(const std::string& content, const std::string& where) {
  const size_t line_end = content.find('\n');
  std::string header = content.substr(0, line_end);
  // A carriage return is dropped from the header only. String data is kept byte for byte, so
  // "REG_SZ\nabc\n" gives the text "abc" with its line break.
  if (!header.empty() && header.back() == '\r') header.pop_back();
  const std::string data =
      line_end == std::string::npos ? std::string() : content.substr(line_end + 1);
  RegistryValue value;
  if (header == "REG_SZ" || header == "REG_EXPAND_SZ") {
    value.type = header == "REG_SZ" ? RegistryValueType::kString : RegistryValueType::kExpandString;
    value.text = data;
    return value;
  }
  if (header == "REG_MULTI_SZ") {
    value.type = RegistryValueType::kMultiString;
    size_t start = 0;
    // A NUL ends each string, and the last one may lack it. The data "a\0\0b" gives "a", an empty
    // string and "b"; empty data gives an empty list.
    while (start < data.size()) {
      size_t end = data.find('\0', start);
      if (end == std::string::npos) end = data.size();
      value.strings.push_back(data.substr(start, end - start));
      start = end + 1;
    }
    return value;
  }
  if (header == "REG_DWORD") {
    value.type = RegistryValueType::kDword;
    std::string text = data;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    text = text.substr(pos);
    int base = 10;
    // More than two characters are required, so a bare "0x" stays in base 10 and fails at the 'x'.
    // "0x1F" is read in base 16 as 31.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      base = 16;
      text = text.substr(2);
    }
    // Ten digits are enough for 4294967295, the largest decimal value, and even ten hex digits
    // stay below 2^40, so the sum cannot overflow 64 bits before the range check below.
    if (text.empty() || text.size() > 10) return MakeError("bad REG_DWORD data in " + where);
    uint64_t number = 0;
    for (char c : text) {
      const int digit = HexValue(c);
      if (digit < 0 || digit >= base) return MakeError("bad REG_DWORD data in " + where);
      number = number * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    if (number > 0xffffffffULL) return MakeError("bad REG_DWORD data in " + where);
    value.dword = static_cast<uint32_t>(number);
    return value;
  }
  return MakeError("unsupported registry value type '" + header + "' in " + where);
}

// Writes the form ParseValueFile reads. Each string of a list gets its own closing NUL, so empty
// strings survive, also at the end; numbers are written in decimal.
std::string EncodeValueFile(const RegistryValue& value) {
  std::string out = TypeName(value.type) + "\n";
  switch (value.type) {
    case RegistryValueType::kString:
    case RegistryValueType::kExpandString:
      out += value.text;
      break;
    case RegistryValueType::kMultiString:
      for (const auto& s : value.strings) {
        out += s;
        out.push_back('\0');
      }
      break;
    case RegistryValueType::kDword:
      out += std::to_string(value.dword);
      break;
  }
  return out;
}

// A handle on one key folder, found when the key was opened. The folder can vanish while the
// handle lives, so operations look at the disk again under the shared mutex instead of caching
// anything. The path is kept as the caller wrote it, for Path() and messages.
class PosixRegistryKey final : public RegistryKey {
 public:
  PosixRegistryKey(std::string path, fs::path dir, std::shared_ptr<std::mutex> mutex)
      : path_(std::move(path)), dir_(std::move(dir)), mutex_(std::move(mutex)) {}

  const std::string& Path() const override { return path_; }

  Result<RegistryValue> GetValue(const std::string& name) override {
    std::lock_guard lock(*mutex_);
    if (closed_) return MakeError("registry key is closed: " + path_);
    if (!IsRealDirectory(dir_)) return NotFound("registry key was deleted: " + path_);
    const auto file = FindEntry(dir_, name, EntryKind::kValue);
    if (!file) return NotFound("registry value not found: " + path_ + "\\" + name);
    auto content = ReadWholeFile(*file);
    if (!content) return content.error();
    return ParseValueFile(*content, file->string());
  }

  Status SetString(const std::string& name, const std::string& value) override {
    RegistryValue v;
    v.type = RegistryValueType::kString;
    v.text = value;
    return Set(name, v);
  }

  Status SetMultiString(const std::string& name, const std::vector<std::string>& value) override {
    for (const auto& s : value) {
      // NUL separates the strings in the file, so "a\0b" would be read back as two strings.
      if (s.find('\0') != std::string::npos) {
        return MakeError("a REG_MULTI_SZ string cannot hold a NUL character");
      }
    }
    RegistryValue v;
    v.type = RegistryValueType::kMultiString;
    v.strings = value;
    return Set(name, v);
  }

  Status SetDword(const std::string& name, uint32_t value) override {
    RegistryValue v;
    v.type = RegistryValueType::kDword;
    v.dword = value;
    return Set(name, v);
  }

  Status DeleteValue(const std::string& name) override {
    std::lock_guard lock(*mutex_);
    if (closed_) return MakeError("registry key is closed: " + path_);
    if (!IsRealDirectory(dir_)) return NotFound("registry key was deleted: " + path_);
    const auto file = FindEntry(dir_, name, EntryKind::kValue);
    if (!file) return NotFound("registry value not found: " + path_ + "\\" + name);
    if (::unlink(file->c_str()) != 0) return ErrnoError("cannot delete " + file->string(), errno);
    return Ok();
  }

  Result<std::vector<std::string>> SubKeyNames() override { return List(EntryKind::kKey); }
  Result<std::vector<std::string>> ValueNames() override { return List(EntryKind::kValue); }

  // Marks this handle alone; other handles on the same key keep working, and nothing changes on
  // disk.
  void Close() override {
    std::lock_guard lock(*mutex_);
    closed_ = true;
  }

 private:
  // The common path of the setters. The lookup and the write happen under one lock, so two threads
  // of this registry cannot create "Name" and "NAME" side by side.
  Status Set(const std::string& name, const RegistryValue& value) {
    std::lock_guard lock(*mutex_);
    if (closed_) return MakeError("registry key is closed: " + path_);
    if (!IsRealDirectory(dir_)) return NotFound("registry key was deleted: " + path_);
    const auto existing = FindEntry(dir_, name, EntryKind::kValue);
    // An existing value keeps its file name, so writing "NAME" over "Name" replaces the data and
    // leaves the first spelling.
    const fs::path target = existing ? *existing : dir_ / ("@" + EncodeName(name, false));
    return WriteFileAtomically(target, EncodeValueFile(value));
  }

  Result<std::vector<std::string>> List(EntryKind kind) {
    std::lock_guard lock(*mutex_);
    if (closed_) return MakeError("registry key is closed: " + path_);
    std::error_code ec;
    std::vector<std::string> names;
    fs::directory_iterator it(dir_, ec);
    // A deleted key needs no check of its own here: opening its folder fails with ENOENT, which
    // ErrnoError reports as kNotFound.
    if (ec) return ErrnoError("cannot list registry key " + path_, ec.value());
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      if (file.empty() || file[0] == '.') continue;
      if (kind == EntryKind::kKey && file[0] != '@' && IsRealDirectory(it->path())) {
        names.push_back(DecodeName(file));
      } else if (kind == EntryKind::kValue && file[0] == '@' && IsRegularFile(it->path())) {
        names.push_back(DecodeName(file.substr(1)));
      }
    }
    // Directory order is unspecified, so sorting makes the result stable for callers.
    std::sort(names.begin(), names.end(), LessNoCase);
    return names;
  }

  std::string path_;
  fs::path dir_;
  std::shared_ptr<std::mutex> mutex_;  // the registry's, shared so a key may outlive it
  bool closed_ = false;
};

std::string MachineGuidFrom(const std::string& machine_id_file) {
  std::string hex;
  std::ifstream in(machine_id_file);
  std::string line;
  if (in && std::getline(in, line)) {
    for (char c : line) {
      if (HexValue(c) >= 0) {
        hex.push_back(AsciiLower(c));
      } else if (!std::isspace(static_cast<unsigned char>(c))) {
        hex.clear();
        break;
      }
    }
  }
  if (hex.size() != 32) {
    hex.clear();
    std::random_device random;
    for (int i = 0; i < 32; ++i) hex.push_back("0123456789abcdef"[random() % 16]);
  }
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace

PosixRegistry::PosixRegistry(std::string host_root, std::string machine_id_file)
    : hive_((fs::path(host_root) / "registry" / "HKLM").string()),
      machine_id_file_(std::move(machine_id_file)) {}

void PosixRegistry::SeedOnce() {
  // The task must use Open, since OpenKey and CreateKey would enter this same call_once again and
  // never return.
  std::call_once(seeded_, [this] {
    // Only absent keys are seeded, so a test or the demo can present another machine.
    const std::string version = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    // Only kNotFound leads to seeding; after another error the key may exist, so it is left alone.
    if (auto key = Open(version, false); !key && key.error().code == kNotFound) {
      if (auto created = Open(version, true)) {
        (void)(*created)->SetString("ProductName", "Windows 10 Pro");
        (void)(*created)->SetString("CurrentBuildNumber", "19045");
      }
    }
    const std::string crypto = "SOFTWARE\\Microsoft\\Cryptography";
    if (auto key = Open(crypto, false); !key && key.error().code == kNotFound) {
      if (auto created = Open(crypto, true)) {
        (void)(*created)->SetString("MachineGuid", MachineGuidFrom(machine_id_file_));
      }
    }
  });
}

// Walks the path one part at a time from the hive folder, matching existing names without regard
// to case. It takes the mutex itself, so callers must not hold it. If creation fails midway, the
// parent keys already made remain.
Result<std::unique_ptr<RegistryKey>> PosixRegistry::Open(const std::string& path, bool create) {
  std::lock_guard lock(*mutex_);
  fs::path dir(hive_);
  if (create) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return ErrnoError("cannot create registry root " + hive_, ec.value());
  } else if (!IsRealDirectory(dir)) {
    return NotFound("registry key not found: " + path);
  }
  for (const auto& part : SplitKeyPath(path)) {
    if (auto found = FindEntry(dir, part, EntryKind::kKey)) {
      dir = *found;
      continue;
    }
    if (!create) return NotFound("registry key not found: " + path);
    dir /= EncodeName(part, true);
    // EEXIST is accepted because another process may have made the folder since the lookup. The
    // check after it is still needed, as a file or a link of that name gives EEXIST too.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return ErrnoError("cannot create registry key " + path, errno);
    }
    if (!IsRealDirectory(dir)) return MakeError("cannot create registry key " + path);
  }
  return std::unique_ptr<RegistryKey>(std::make_unique<PosixRegistryKey>(path, dir, mutex_));
}

Result<std::unique_ptr<RegistryKey>> PosixRegistry::OpenKey(const std::string& path) {
  SeedOnce();
  return Open(path, false);
}

Result<std::unique_ptr<RegistryKey>> PosixRegistry::CreateKey(const std::string& path) {
  SeedOnce();
  return Open(path, true);
}

Status PosixRegistry::DeleteTree(const std::string& path) {
  SeedOnce();
  // An empty path would resolve to the hive folder, and the removal below would take the whole
  // registry.
  if (SplitKeyPath(path).empty()) return MakeError("refusing to delete the registry root");
  auto key = Open(path, false);
  if (!key) return key.error();
  // Open has released the mutex by now; std::mutex is not recursive, so locking it earlier would
  // deadlock. The path is walked again because the tree may have changed between the two locks.
  std::lock_guard lock(*mutex_);
  fs::path dir(hive_);
  for (const auto& part : SplitKeyPath(path)) {
    auto found = FindEntry(dir, part, EntryKind::kKey);
    if (!found) return NotFound("registry key not found: " + path);
    dir = *found;
  }
  std::error_code ec;
  // Subkeys and values go with the folder. Handles still open on them report a deleted key at
  // their next read or write.
  fs::remove_all(dir, ec);
  if (ec) return ErrnoError("cannot delete registry key " + path, ec.value());
  return Ok();
}

}  // namespace brim::platform::posix
