/*
 * Turns JSON check requests into records and answers three yes/no questions about the machine:
 * does a file have a given SHA-1, is a process running, is a piece of software installed. The
 * software check runs a PowerShell query, converts its output to UTF-8 when needed and searches
 * the parsed list. Parsers and the hash function return errors to their caller, whereas the
 * SafeCheck functions report a failure and answer false, so false can mean "no" or "could not find
 * out".
 */
#include "daemon/service/baseline/checker/checker.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "daemon/logger/logger.h"
#include "daemon/service/baseline/checker/lenient_json.h"
#include "daemon/service/common/utils/encoding.h"
#include "platform/files.h"
#include "platform/host.h"

namespace brim::baseline::checker {
namespace {

// Shared frame of the single-record parsers: parse, insist on an object, let `fill` copy the
// fields, then look at the reader's error once. `fill` therefore needs no error handling of its
// own, and a partly filled record is not returned when the reader holds an error.
template <typename T, typename F>
Result<T> readObject(std::string_view json, F&& fill) {
  std::string error;
  auto doc = lenient::Parse(json, &error);
  if (!doc) return MakeError(error);
  if (!doc->is_object()) {
    return MakeError(std::string("cannot read ") + doc->type_name() + " as an object");
  }
  lenient::Reader reader;
  T record;
  fill(reader, *doc, record);
  if (reader.error()) return MakeError(*reader.error());
  return record;
}

std::chrono::milliseconds timeoutFromEnv() {
  const char* env = std::getenv("BRIM_SCRIPT_TIMEOUT_SECONDS");
  if (env != nullptr && *env != '\0') {
    char* end = nullptr;
    long seconds = std::strtol(env, &end, 10);
    // The whole text must be a positive decimal number: "90" gives 90000 ms, while "90s", "0" and
    // "-5" fall through to the 120-second default.
    if (end != nullptr && *end == '\0' && seconds > 0) return std::chrono::seconds(seconds);
  }
  return std::chrono::seconds(120);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return lenient::Reader::EqualsIgnoreCase(a, b);
}

}  // namespace

std::chrono::milliseconds ScriptTimeout() {
  // Read on the first call and kept, so changing the environment variable later has no effect in
  // this process.
  static const std::chrono::milliseconds from_env = timeoutFromEnv();
  return from_env;
}

Result<FileCheckItem> ParseFileCheckItem(std::string_view json) {
  return readObject<FileCheckItem>(json, [](auto& r, const auto& o, FileCheckItem& v) {
    r.Text(o, "file_path", v.FilePath);
    r.Text(o, "name", v.Name);
    r.Text(o, "sha1", v.Sha1);
    r.Text(o, "system_bit", v.SystemBit);
    r.Text(o, "system_version", v.SystemVersion);
    r.Int64(o, "tag", v.Tag);
  });
}

Result<ProcessCheckItem> ParseProcessCheckItem(std::string_view json) {
  return readObject<ProcessCheckItem>(json, [](auto& r, const auto& o, ProcessCheckItem& v) {
    r.Text(o, "digital_signature", v.DigitalSignature);
    r.Int64(o, "id", v.Id);
    r.Text(o, "name", v.Name);
    r.Text(o, "process_name", v.ProcessName);
    r.Text(o, "system", v.System);
    r.Int64(o, "tag", v.Tag);
  });
}

Result<SoftwareCheckItem> ParseSoftwareCheckItem(std::string_view json) {
  return readObject<SoftwareCheckItem>(json, [](auto& r, const auto& o, SoftwareCheckItem& v) {
    r.Int64(o, "id", v.Id);
    r.Text(o, "name", v.Name);
    r.Text(o, "publisher", v.Publisher);
    r.Text(o, "soft_name", v.SoftName);
    r.Text(o, "system", v.System);
    r.Text(o, "bundle_id", v.BundleId);
    r.Int64(o, "tag", v.Tag);
  });
}

Result<std::vector<WinSoftware>> ParseWinSoftwareList(std::string_view json) {
  std::string error;
  auto doc = lenient::Parse(json, &error);
  if (!doc) return MakeError(error);
  if (!doc->is_array()) {
    return MakeError(std::string("cannot read ") + doc->type_name() + " as a list");
  }
  lenient::Reader reader;
  std::vector<WinSoftware> list;
  // A null entry stays in the list as an empty record. Any other entry that is not an object is
  // reported to the reader, whose error is examined after the loop and rejects the whole list
  // instead of returning part of it.
  for (const auto& entry : *doc) {
    WinSoftware s;
    if (entry.is_object()) {
      reader.Text(entry, "DisplayName", s.DisplayName);
      reader.Text(entry, "DisplayVersion", s.DisplayVersion);
      reader.Text(entry, "Publisher", s.Publisher);
      reader.Text(entry, "InstallDate", s.InstallDate);
    } else if (!entry.is_null()) {
      reader.Fail(std::string("cannot read ") + entry.type_name() + " as a software entry");
    }
    list.push_back(std::move(s));
  }
  if (reader.error()) return MakeError(*reader.error());
  return list;
}

Result<std::string> SHA1File(const std::string& path, const ReadLimits& limits) {
  auto opened = platform::OpenRegularFile(path);
  if (!opened) return opened.error();
  // Owns the opened file from here on, so each early return below closes it.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(*opened, std::fclose);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
    return MakeError("SHA-1 unavailable");
  }
  std::array<char, std::size_t{64} * 1024> buf{};
  while (true) {
    // Stop and deadline are tested before each 64 KiB block, so a large file can be abandoned
    // midway; a read already under way is not interrupted.
    if (limits.stop.stop_requested()) return MakeError("stopped while reading " + path);
    if (std::chrono::steady_clock::now() >= limits.deadline) {
      return MakeError("time limit reached while reading " + path);
    }
    const size_t n = std::fread(buf.data(), 1, buf.size(), file.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) {
      return MakeError("SHA-1 update failed");
    }
    // A short block means end of file or a read error, told apart by ferror below. A file of
    // 150000 bytes is read as 65536, 65536 and 18928 bytes; one of exactly 65536 needs a second
    // read that returns 0.
    if (n < buf.size()) break;
  }
  if (std::ferror(file.get()) != 0) return MakeError("cannot read " + path);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) {
    return MakeError("SHA-1 final failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(std::size_t{len} * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xa3 becomes "a3", so the 20-byte SHA-1 digest gives 40 lower-case
    // characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

// The computed digest is lower case, so the comparison ignores case to accept an expected hash in
// upper case too. An unreadable file, a stop or a passed deadline gives false, just like a
// different hash.
bool SafeCheckFileHash(const std::string& path, const std::string& sha1, const ReadLimits& limits) {
  auto digest = SHA1File(path, limits);
  if (!digest) {
    logger::ErrorIn(logger::Subsystem::kBaseline, "FileSHA1 calc error!");
    logger::Debug(digest.message());
    return false;
  }
  logger::Info("Check file hash, path: " + path + "  hash: " + *digest);
  return equalsIgnoreCase(*digest, sha1);
}

bool SafeCheckProcessByName(const std::string& name) {
  auto* runner = platform::Current().process;
  auto list = runner->ListProcesses();
  if (!list) {
    std::cout << list.message() << std::endl;
    return false;
  }
  for (const auto& p : *list) {
    if (p.image_name.empty()) {
      std::cout << "cannot read the image name of process " << p.pid << std::endl;
      // One process with an unreadable name does not end the search; the others are still
      // compared.
      continue;
    }
    // Exact comparison, case included: "App.exe" does not match "app.exe".
    if (p.image_name == name) {
      logger::Info("found process by name: " + name + "  pid: " + std::to_string(p.pid));
      return true;
    }
  }
  logger::Info("process not found process by name: " + name + " return false");
  return false;
}

bool SafeCheckSoftWareByName(const std::string& soft_name, const std::string& publisher,
                             std::chrono::milliseconds timeout, const std::stop_token& stop) {
  auto* runner = platform::Current().process;
  platform::Command cmd{"powershell.exe", {std::string(kSoftwareQuery)}, timeout, "", true};
  cmd.stop = stop;
  auto run = runner->Run(cmd);
  // Time limit and stop are handled before the output is looked at, so a list cut off midway is
  // not searched as if it were complete.
  if (run && run->timed_out) {
    logger::ErrorIn(logger::Subsystem::kBaseline,
                    "Software query exceeded its time limit and was ended");
    return false;
  }
  if (run && run->stopped) {
    logger::ErrorIn(logger::Subsystem::kBaseline, "Software query was ended by the service's stop");
    return false;
  }
  // A query that could not be run is treated like one that printed nothing; both end in the error
  // below.
  std::string out = run ? run->out : std::string();
  if (out.empty()) {
    logger::ErrorIn(logger::Subsystem::kBaseline, "Get win software list false");
    return false;
  }
  std::string text = out;
  // The JSON parser is given UTF-8, so GB18030 console output is converted first. If that fails
  // the text becomes empty and the raw bytes are not parsed.
  if (runner->OutputEncoding() == platform::TextEncoding::kGb18030) {
    text = utils::Gb18030ToUtf8(out).value_or(std::string());
  }
  auto list = ParseWinSoftwareList(text);
  if (!list) {
    logger::ErrorIn(logger::Subsystem::kBaseline,
                    "Get win software list false,json error\xEF\xBC\x81" + list.message());
    return false;
  }
  for (const auto& s : *list) {
    // Name and publisher must both match exactly, so the same name from another publisher does not
    // count. The version plays no part, and the first match ends the search.
    if (s.DisplayName == soft_name && s.Publisher == publisher) {
      logger::Info("Found target software " + s.DisplayName + " - " + s.Publisher);
      return true;
    }
  }
  return false;
}

}  // namespace brim::baseline::checker
