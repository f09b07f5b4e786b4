// `brimctl diag`: one file an operator can attach to a ticket. It gathers the versions, the
// diagnostics pages, `status`, the adapters and routes, the service's and the tunnel's logs, the
// tunnel's configuration, the client certificates' fingerprints and the registry keys the
// service owns, and masks every secret and personal value on the way in.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/calendar_time.h"
#include "platform/files.h"
#include "tools/brimctl/bundle.h"
#include "tools/brimctl/command.h"
#include "tools/brimctl/redact.h"

namespace brim::ctl {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTop = "brim-diag/";
// A log beyond this keeps its newest part: the tail is what a ticket needs.
constexpr std::uintmax_t kMaxLogBytes = 8U << 20U;
constexpr const char* kServiceLogName = "BrimClientCoreService";
// The tunnel's connection log, in the same folder.
constexpr const char* kTunnelLogName = "BrimTun";
constexpr const char* kOvpnConfigName = "BrimTunConf.ovpn";
constexpr std::uintmax_t kMaxConfigBytes = 1U << 20U;
constexpr const char* kDnsPolicyConfig =
    "SYSTEM/CurrentControlSet/Services/Dnscache/Parameters/DnsPolicyConfig";
constexpr const char* kNrptPrefix = "brim_nrpt";

const struct {
  const char* path;
  const char* member;
} kPages[] = {
    {"/healthz", "pages/healthz.txt"},         {"/debug/status", "pages/status.json"},
    {"/debug/requests", "pages/requests.txt"}, {"/debug/events", "pages/events.txt"},
    {"/debug/dns", "pages/dns.json"},          {"/debug/pprof/threads", "pages/threads.txt"},
    {"/debug/pprof/heap", "pages/heap.txt"},   {"/debug/pprof/allocator", "pages/allocator.txt"},
};

// A variable set to the empty string counts as unset and gives the fallback.
std::string Env(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before threads
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string HostRoot() {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  return Env("BRIM_HOST_ROOT", ((ec ? fs::path("/tmp") : tmp) / "brim-host").string());
}

// The tail of a file, at most `limit` bytes; false when it cannot be read.
bool ReadTail(const fs::path& path, std::uintmax_t limit, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uintmax_t>(in.tellg());
  // With the limit at 8388608 bytes, a file of 8388708 gives skip = 100 and is read from byte 100
  // on; a file of exactly the limit is read whole.
  const std::uintmax_t skip = size > limit ? size - limit : 0;
  in.seekg(static_cast<std::streamoff>(skip));
  std::ostringstream out;
  out << in.rdbuf();
  text = out.str();
  if (skip > 0) {
    // Start at a whole line, and say what was left out.
    const auto newline = text.find('\n');
    // The seek may land inside a line, so the text up to the first newline goes as well; without a
    // newline the cut stays where it fell. The note counts the skipped bytes only, not this
    // partial line.
    if (newline != std::string::npos) text.erase(0, newline + 1);
    text = "[first " + std::to_string(skip) + " bytes left out]\n" + text;
  }
  return true;
}

// A registry name as the host root stores it: %XX for the characters a folder cannot carry.
std::string DecodeName(const std::string& stored) {
  std::string out;
  for (size_t i = 0; i < stored.size(); ++i) {
    // Both digits must lie inside the name and be hexadecimal, which also keeps stoi from
    // throwing. "a%5Cb" becomes "a\b", while "100%" and "%zz" pass through unchanged.
    if (stored[i] == '%' && i + 2 < stored.size() &&
        std::isxdigit(static_cast<unsigned char>(stored[i + 1])) != 0 &&
        std::isxdigit(static_cast<unsigned char>(stored[i + 2])) != 0) {
      out.push_back(static_cast<char>(std::stoi(stored.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(stored[i]);
    }
  }
  return out;
}

// A value file: its type line, then the data (REG_MULTI_SZ strings end in NUL bytes).
std::string ValueText(const fs::path& file) {
  std::string raw;
  if (!ReadTail(file, 64U << 10U, raw)) return "(unreadable)";
  const auto newline = raw.find('\n');
  // Without a newline, substr takes the whole text as the type and the data stays empty.
  const std::string type = raw.substr(0, newline);
  std::string data = newline == std::string::npos ? "" : raw.substr(newline + 1);
  // The closing NULs go first so that they leave no trailing separators: "a", NUL, "b", NUL, NUL
  // becomes "a;b". This has to come before the loop below, which would turn the NULs into spaces.
  if (type == "REG_MULTI_SZ") {
    while (!data.empty() && data.back() == '\0') data.pop_back();
    std::replace(data.begin(), data.end(), '\0', ';');
  }
  for (char& c : data) {
    // Line breaks and other control characters become spaces, so a value keeps to one line of the
    // page. The cast matters where char is signed: bytes from 0x80 up would be negative and be
    // blanked too.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return type + " " + data;
}

// The service's NRPT rule keys (those named brim_nrpt*) and their values, name = value.
std::string RegistryPage(const std::string& root) {
  const fs::path policy = fs::path(root) / "registry" / "HKLM" / kDnsPolicyConfig;
  std::string out =
      "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\"
      "DnsPolicyConfig (host root " +
      root + ")\n";
  std::error_code ec;
  std::vector<fs::path> keys;
  // Errors arrive in ec instead of being thrown, and the first one from opening or advancing ends
  // the loop with the keys found so far.
  for (fs::directory_iterator it(policy, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = DecodeName(it->path().filename().string());
    if (it->is_directory(ec) && name.rfind(kNrptPrefix, 0) == 0) keys.push_back(it->path());
  }
  // A folder that cannot be opened ends here. One that opens but holds no matching key gives the
  // heading alone.
  if (ec && keys.empty()) return out + "(no such key)\n";
  // Directory iteration has no defined order; sorting makes two bundles of the same state
  // comparable.
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    out += DecodeName(key.filename().string()) + "\n";
    std::vector<fs::path> values;
    for (fs::directory_iterator it(key, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // A value file starts with '@', which tells it from the other entries of the key's folder;
      // the '@' is cut off before the rest of the name is decoded below.
      if (name.rfind('@', 0) == 0 && it->is_regular_file(ec)) values.push_back(it->path());
    }
    std::sort(values.begin(), values.end());
    for (const auto& value : values) {
      out +=
          "  " + DecodeName(value.filename().string().substr(1)) + " = " + ValueText(value) + "\n";
    }
  }
  return out;
}

// The page takes what CertificateSummary returns, not the PEM text, and the private key's file is
// not opened here. A file that cannot be read leaves a line of its own and the next one is still
// tried.
std::string CertificatesPage(const Credentials& files) {
  std::string out;
  const struct {
    const char* label;
    const std::string& path;
  } certs[] = {{"CA", files.ca}, {"client certificate", files.cert}};
  for (const auto& cert : certs) {
    out += "== " + std::string(cert.label) + " (" + cert.path + ")\n";
    std::string pem;
    if (!ReadTail(cert.path, 1U << 20U, pem)) {
      out += "(cannot read)\n";
      continue;
    }
    const std::string summary = CertificateSummary(pem);
    out += summary.empty() ? "(no certificate in the file)\n" : summary;
  }
  return out;
}

// brimctl's own commands whose --json answer goes into the bundle.
const struct {
  const char* command;
  std::vector<std::string> args;
  const char* member;
} kCommands[] = {
    {"status", {}, "status.json"},
    {"net", {"adapters"}, "net/adapters.json"},
    {"net", {"routes"}, "net/routes.json"},
};

// Runs one of brimctl's commands as under --json and takes what it prints; false (and `error`
// holds what it said) when it fails.
bool CommandOutput(Context& ctx, const std::string& name, const std::vector<std::string>& args,
                   std::string& out, std::string& error) {
  const auto found = Subcommands().find(name);
  if (found == Subcommands().end()) {
    error = "no command " + name;
    return false;
  }
  Context json = ctx;
  json.json = true;
  json.verbose = false;
  std::ostringstream printed;
  std::ostringstream said;
  auto* const old_out = std::cout.rdbuf(printed.rdbuf());
  auto* const old_err = std::cerr.rdbuf(said.rdbuf());
  const int status = found->second.run(json, args);
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  out = printed.str();
  error = said.str();
  while (!error.empty() && error.back() == '\n') error.pop_back();
  if (error.empty()) error = "exit status " + std::to_string(status);
  return status == kExitOk;
}

// A text member of a JSON object, or empty.
std::string JsonText(const nlohmann::json& object, const char* outer, const char* inner) {
  if (!object.is_object() || !object.contains(outer) || !object[outer].is_object()) return {};
  const auto& value = object[outer];
  if (!value.contains(inner) || !value[inner].is_string()) return {};
  return value[inner].get<std::string>();
}

std::string DefaultOutput(std::time_t now) {
  const std::tm tm = platform::UtcTime(now);
  char name[64];
  std::strftime(name, sizeof(name), "brim-diag-%Y%m%d-%H%M%S.tar.gz", &tm);
  return name;
}

// Written whole under a temporary name and renamed, readable by its owner only: a bundle that
// failed half-way is never left looking complete.
bool WriteBundle(const std::string& path, const std::string& data, std::string& error) {
  const std::string temp = path + ".part";
  auto file = platform::OpenPrivateFile(temp, platform::PrivateOpen::kCreateNew);
  if (!file) {
    error = "cannot create " + temp + ": " + file.message();
    return false;
  }
  const bool written = std::fwrite(data.data(), 1, data.size(), *file) == data.size();
  if (std::fclose(*file) != 0 || !written) {
    error = "cannot write " + temp;
    (void)platform::RemoveFile(temp);
    return false;
  }
  // Replaces an older bundle of that name on every system (std::rename does not on Windows).
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    error = "cannot write " + path + ": " + ec.message();
    (void)platform::RemoveFile(temp);
    return false;
  }
  return true;
}

int Diag(Context& ctx, const std::vector<std::string>& raw_args) {
  std::vector<std::string> args = raw_args;
  const std::time_t now = std::time(nullptr);
  std::string output = DefaultOutput(now);
  (void)TakeValue(args, "--output", output);
  std::string log_dir = (fs::path(HostRoot()) / "C:" / "QorPylonCoreservice" / "log").string();
  // Without --log the folder is the one the service names; the host root's default otherwise.
  const bool log_given = TakeValue(args, "--log", log_dir);
  if (!args.empty()) {
    std::cerr << "brimctl diag: unexpected \"" << args.front() << "\"\n";
    return kExitUsage;
  }

  std::vector<BundleMember> members;
  std::string notes;
  const auto add = [&members](const std::string& name, const std::string& text) {
    members.push_back({kTop + name, MaskSecrets(text)});
  };

  std::string service_version = "unknown";
  // Where the service writes it on this host, unless the service names another place.
  std::string config_path = (fs::path(HostRoot()) / "tmp" / kOvpnConfigName).string();
  for (const auto& page : kPages) {
    std::string body;
    std::string error;
    if (!DiagnosticsGet(ctx, page.path, body, error, std::min(ctx.timeout_seconds, 5))) {
      notes += std::string(page.path) + ": " + error + "\n";
      continue;
    }
    if (std::string(page.path) == "/debug/status") {
      const auto status = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
      if (status.is_object() && status.contains("version") && status["version"].is_string()) {
        service_version = status["version"].get<std::string>();
      }
      if (const auto folder = JsonText(status, "log", "folder"); !log_given && !folder.empty()) {
        log_dir = folder;
      }
      if (const auto config = JsonText(status, "tunnel", "config"); !config.empty()) {
        config_path = config;
      }
    }
    add(page.member, body);
  }
  add("versions.txt", std::string("brimctl ") + BRIMCTL_VERSION + "\nservice " + service_version +
                          "\ncreated " + std::to_string(now) + "\n");

  std::error_code ec;
  std::vector<fs::path> logs;
  for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if ((name.rfind(kServiceLogName, 0) == 0 || name.rfind(kTunnelLogName, 0) == 0) &&
        it->is_regular_file(ec)) {
      logs.push_back(it->path());
    }
  }
  if (logs.empty()) notes += "log: no service log in " + log_dir + " (--log DIR)\n";
  std::sort(logs.begin(), logs.end());
  std::set<std::string> stored;
  for (const auto& log : logs) {
    std::string name = log.filename().string();
    std::string text;
    // A compressed rotated copy is read whole (it is small) and masked like the others.
    const bool gz = name.size() > 3 && name.ends_with(".gz");
    if (gz && fs::file_size(log, ec) > kMaxLogBytes) {
      notes += "log: left out " + log.string() + " (too large)\n";
      continue;
    }
    if (!ReadTail(log, kMaxLogBytes, text)) {
      notes += "log: cannot read " + log.string() + "\n";
      continue;
    }
    if (gz) {
      std::string plain;
      std::string error;
      if (!Gunzip(text, kMaxLogBytes, plain, error)) {
        notes += "log: left out " + log.string() + " (" + error + ")\n";
        continue;
      }
      text = std::move(plain);
      name.resize(name.size() - 3);
    }
    // A copy kept both plain and compressed is stored once.
    if (!stored.insert(name).second) continue;
    add("log/" + name, text);
  }

  // The configuration holds the client's key and the tunnel's static keys: masked like the rest.
  std::string config;
  if (fs::file_size(config_path, ec) > kMaxConfigBytes) {
    // Cut, a block's closing tag could come without its opening one: left out whole instead.
    notes += "tunnel configuration: left out " + config_path + " (too large)\n";
  } else if (ReadTail(config_path, kMaxConfigBytes, config)) {
    add(std::string("tunnel/") + kOvpnConfigName, config);
  } else {
    notes += "tunnel configuration: cannot read " + config_path + " (written at a tunnel start)\n";
  }

  // The service's answers as `--json` shows them, where the control API lets brimctl in.
  if (std::string error; ctx.channel || OpenChannel(ctx, error)) {
    for (const auto& command : kCommands) {
      std::string out;
      if (CommandOutput(ctx, command.command, command.args, out, error)) {
        add(command.member, out);
      } else {
        notes += command.member + std::string(": ") + error + "\n";
      }
    }
  } else {
    for (const auto& command : kCommands)
      notes += command.member + std::string(": ") + error + "\n";
  }

  add("certificates.txt", CertificatesPage(ctx.files));
  add("registry.txt", RegistryPage(HostRoot()));
  if (!notes.empty()) add("missing.txt", notes);

  std::string archive;
  std::string error;
  if (!TarGz(members, now, archive, error) || !WriteBundle(output, archive, error)) {
    std::cerr << "brimctl diag: " << error << "\n";
    return ctx.Fail(kExitUsage, error, "--output names a file brimctl may create",
                    {{"bundle", output}});
  }
  if (!notes.empty()) {
    std::cerr << "brimctl diag: some parts are missing (see brim-diag/missing.txt):\n" << notes;
  }
  if (ctx.json) {
    Json missing = Json::array();
    std::istringstream lines(notes);
    for (std::string line; std::getline(lines, line);) missing.push_back(line);
    ctx.Emit({{"bundle", output}, {"missing", missing}});
  } else {
    std::cout << output << "\n";
  }
  return kExitOk;
}

BRIMCTL_SUBCOMMAND(Subcommand{
    "diag",
    "",
    "write a bundle for a support ticket (versions, diagnostics pages, status, adapters and "
    "routes, service and tunnel logs, tunnel configuration, certificate fingerprints, DNS "
    "rules), secrets masked",
    0,
    0,
    Diag,
    "",
    /*needs_channel=*/false,
    {{"output", "file: where to write the .tar.gz (default brim-diag-<time>.tar.gz)", true},
     {"log", "dir: the service's log folder (default: where the service says it is)", true}}});

}  // namespace
}  // namespace brim::ctl
