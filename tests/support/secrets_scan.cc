/*
 * Searches files for known secrets in several spellings and flags key files that group or others
 * can access. ScanForSecrets walks the roots and hands regular files to ScanFile, which reads a
 * file whole, looks for the secrets and then checks the file's mode; both kinds of finding land in
 * one list. SecretEncodings shares the encoders but returns the spellings themselves, and
 * PemBodyLines cuts a PEM text into pieces that can serve as secrets of their own.
 */
#include "tests/support/secrets_scan.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace brim::testsupport {
namespace {

namespace fs = std::filesystem;

constexpr size_t kShortestSecret = 8;
constexpr size_t kShortestPemLine = 16;

std::string JsonEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Keeps the unreserved URL characters and encodes the rest byte by byte, so a space becomes %20,
// not a plus. The unsigned loop variable matters: a byte such as 0xC3 would be negative as a
// signed char and index kHex out of range.
std::string PercentEncoded(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string Hex(const std::string& text) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t LineOf(const std::string& bytes, size_t offset) {
  size_t line = 1;
  for (size_t i = 0; i < offset; ++i) line += bytes[i] == '\n' ? 1 : 0;
  return line;
}

void ScanFile(const fs::path& path, const std::vector<std::string>& secrets,
              std::vector<std::string>* findings) {
  const std::string bytes = ReadBytes(path);
  static const char* const kNames[] = {"as is", "JSON-escaped", "percent-encoded", "hex"};
  for (size_t i = 0; i < secrets.size(); ++i) {
    // Skipping here instead of filtering the list beforehand keeps i equal to the caller's index,
    // which is what a finding reports.
    if (secrets[i].size() < kShortestSecret) continue;
    const std::vector<std::pair<std::string, const char*>> forms = {
        {secrets[i], kNames[0]},
        {JsonEscaped(secrets[i]), kNames[1]},
        {PercentEncoded(secrets[i]), kNames[2]},
        {Hex(secrets[i]), kNames[3]}};
    for (size_t f = 0; f < forms.size(); ++f) {
      // An encoding that changed nothing equals the as-is form, whose search has already failed.
      if (f > 0 && forms[f].first == forms[0].first) continue;
      const size_t at = bytes.find(forms[f].first);
      if (at == std::string::npos) continue;
      findings->push_back(path.string() + ":" + std::to_string(LineOf(bytes, at)) +
                          ": holds secret #" + std::to_string(i) + " (" + forms[f].second + ")");
      // One finding per secret and file is enough; later forms are not tried.
      break;
    }
  }
  const bool key_material =
      path.extension() == ".key" || bytes.find("PRIVATE KEY") != std::string::npos;
  struct stat info {};
  // 077 covers the group and other bits: 0640 leaves 040 and is reported, 0600 leaves 0 and
  // passes.
  if (key_material && ::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
    findings->push_back(path.string() + ": key material with mode " + mode + ", not owner-only");
  }
}

}  // namespace

std::vector<std::string> SecretEncodings(const std::string& secret) {
  std::vector<std::string> out = {secret};
  // The loop copies each string because elements of an initializer list are const and could not be
  // moved from.
  for (auto form : {JsonEscaped(secret), PercentEncoded(secret), Hex(secret)}) {
    bool seen = false;
    for (const auto& known : out) seen = seen || known == form;
    if (!seen) out.push_back(std::move(form));
  }
  return out;
}

std::vector<std::string> PemBodyLines(const std::string& pem) {
  std::vector<std::string> lines;
  std::istringstream in(pem);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Drops the BEGIN and END lines and headers such as Proc-Type; a colon is not in the base64
    // alphabet, so no body line is lost.
    if (line.rfind("-----", 0) == 0 || line.find(':') != std::string::npos) continue;
    if (line.size() >= kShortestPemLine) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> ScanForSecrets(const std::vector<std::string>& secrets,
                                        const std::vector<std::string>& roots) {
  std::vector<std::string> findings;
  for (const auto& root : roots) {
    std::error_code ec;
    if (fs::is_regular_file(root, ec)) {
      ScanFile(root, secrets, &findings);
      continue;
    }
    // A missing root sets ec, so the loop body does not run and the next root follows.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      // A separate code keeps a failed type query on one entry from ending the walk through ec.
      std::error_code type_ec;
      if (it->is_regular_file(type_ec)) ScanFile(it->path(), secrets, &findings);
    }
  }
  return findings;
}

}  // namespace brim::testsupport
