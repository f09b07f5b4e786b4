#include "daemon/service/client/diagnostics.h"

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/constant/constant.h"
#include "daemon/lib/machineid/machineid.h"
#include "daemon/logger/logger.h"
#include "daemon/service/client/heap_profile.h"
#include "daemon/service/client/service/network_service.h"
#include "daemon/service/common/utils/utils.h"
#include "daemon/service/dns/local_dns.h"
#include "daemon/service/state/state.h"
#include "daemon/service/tunnel/dns_steering.h"
#include "daemon/service/tunnel/ovpn_config.h"
#include "platform/calendar_time.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/symbols.h"
#include "platform/thread_name.h"

#if __has_include(<gperftools/profiler.h>)
#include <gperftools/profiler.h>
// Set only when the gperftools header is found at build time; without it CpuProfile answers 501
// once the seconds have passed their check.
#define BRIM_CPU_PROFILER 1
#endif

namespace brim::client {
namespace {

// strftime knows no fraction of a second, so the microseconds are added apart, padded to six
// digits: 42 microseconds print as .000042.
std::string FormatTime(std::chrono::system_clock::time_point time) {
  auto seconds = std::chrono::system_clock::to_time_t(time);
  const std::tm tm = platform::LocalTime(seconds);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count() %
      1000000;
  char out[96];
  std::snprintf(out, sizeof(out), "%s.%06lld", buf, static_cast<long long>(micros));
  return out;
}

// May be null where the platform offers no process statistics; the pages that use it then say so
// in their text.
platform::ProcessStats* Stats() { return platform::Current().process_stats; }

// One cell of a tab-separated row: a field the system does not tell shows as "-", and a control
// character (a thread may name itself anything) as "?", so no name can forge rows or columns.
std::string Cell(std::string text) {
  if (text.empty()) return "-";
  for (char& c : text) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative where char
    // is signed and being replaced too.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

// A CPU profile holds one worker for its whole length; the second still answers the other pages.
constexpr size_t kDiagnosticsWorkers = 2;

// The listener's worker pool, its threads named so the service's threads can be accounted for.
class NamedWorkers final : public httplib::TaskQueue {
 public:
  // Runs on the listener thread, which the pool's threads take their first name from (Linux).
  explicit NamedWorkers(size_t count) : pool_((platform::NameThisThread("diag worker"), count)) {
    // The comma expression above names this thread before the pool is built, so that the new
    // threads start with the worker name; here the listener takes its own name back.
    platform::NameThisThread("diag listener");
  }
  void enqueue(std::function<void()> fn) override {
    // The name is set at the start of each job, which also covers systems where a new thread takes
    // no name from its creator. Repeating it changes nothing.
    pool_.enqueue([fn = std::move(fn)] {
      platform::NameThisThread("diag worker");
      fn();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
};

class HttpDiagnostics final : public DiagnosticsListener {
 public:
  HttpDiagnostics(const Diagnostics& records, const dns::Resolver* resolver)
      : records_(records), resolver_(resolver) {
    // An operator's occasional page needs no pool of eight workers (the library's default).
    server_.new_task_queue = [] { return new NamedWorkers(kDiagnosticsWorkers); };
    // Only the symbol page takes a body; a longer one is refused before it is read.
    server_.set_payload_max_length(kMaxSymbolRequestBytes);
    // Method names and peers come from callers: no browser may read a page as anything but
    // the type it is sent as.
    server_.set_default_headers({{"X-Content-Type-Options", "nosniff"}});
    auto text = [](std::function<std::string()> page) {
      return [page = std::move(page)](const httplib::Request&, httplib::Response& res) {
        res.set_content(page(), "text/plain; charset=utf-8");
      };
    };
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(IndexPage(), "text/html; charset=utf-8");
    });
    // For a service manager or a probe: 200 "ok", or 503 and why not.
    server_.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
      const std::string reason = records_.NotReadyReason();
      if (!reason.empty()) res.status = 503;
      res.set_content(reason.empty() ? "ok\n" : reason + "\n", "text/plain; charset=utf-8");
    });
    server_.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(PprofIndexPage(), "text/html; charset=utf-8");
    });
    server_.Get("/debug/pprof/cmdline", text(&CmdlinePage));
    server_.Get("/debug/pprof/threads", text(&ThreadsPage));
    server_.Get("/debug/pprof/allocator", text(&AllocatorPage));
    server_.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
      auto profile = HeapProfile();
      if (!profile) {
        res.status = profile.error().code == 501 ? 501 : 500;
        res.set_content(profile.message() + "\n", "text/plain; charset=utf-8");
        return;
      }
      res.set_content(*profile, "text/plain; charset=utf-8");
    });
    server_.Get("/debug/pprof/symbol", text(&SymbolCountPage));
    server_.Post("/debug/pprof/symbol", [](const httplib::Request& req, httplib::Response& res) {
      auto names = SymbolNames(req.body);
      if (!names) {
        res.status = names.error().code == 400 ? 400 : 500;
        res.set_content(names.message() + "\n", "text/plain; charset=utf-8");
        return;
      }
      res.set_content(*names, "text/plain; charset=utf-8");
    });
    server_.Get("/debug/pprof/profile",
                [this](const httplib::Request& req, httplib::Response& res) {
                  const std::string seconds =
                      req.has_param("seconds") ? req.get_param_value("seconds") : std::string("30");
                  auto profile = profiler_.CpuProfile(seconds);
                  if (!profile) {
                    const int code = profile.error().code;
                    res.status = code == 400 || code == 409 || code == 501 ? code : 500;
                    res.set_content(profile.message() + "\n", "text/plain; charset=utf-8");
                    return;
                  }
                  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
                  res.set_content(*profile, "application/octet-stream");
                });
    server_.Get("/debug/requests", text([this] { return RequestsPage(records_); }));
    server_.Get("/debug/events", text([this] { return EventsPage(records_); }));
    server_.Get("/debug/dns", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(DnsPage(resolver_), "application/json");
    });
    server_.Get("/debug/status", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(StatusPage(port_,
                                 std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::steady_clock::now() - started_),
                                 records_.Errors()),
                      "application/json");
    });
  }

  ~HttpDiagnostics() override {
    // stop() makes listen_after_bind return, which lets the join end. After a failed Start there
    // is no thread to join. Once joined, no handler can touch this object or the records any more.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Status Start(int port) {
    // Port 0 asks for any free port, and port_ takes the number that was bound. A failed bind
    // gives -1 there, which the check for port_ <= 0 below catches.
    port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1") : port;
    if (port != 0 && !server_.bind_to_port("127.0.0.1", port)) {
      return MakeError("diagnostics listen error : cannot bind 127.0.0.1:" + std::to_string(port));
    }
    if (port_ <= 0) return MakeError("diagnostics listen error : cannot bind 127.0.0.1");
    // Started last: the socket is bound and port_ is final by now, so handlers can read it without
    // a lock.
    thread_ = std::thread([this] {
      platform::NameThisThread("diag listener");
      server_.listen_after_bind();
    });
    return Ok();
  }

  int Port() const override { return port_; }

 private:
  const Diagnostics& records_;
  const dns::Resolver* resolver_;  // null: no resolver to describe
  CpuProfiler profiler_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // The listener starts with the service, so its age stands for the service's uptime.
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace

std::string IndexPage() {
  return "<html><head><title>diagnostics</title></head><body>\n"
         "<p>Diagnostics of this process:</p>\n<ul>\n"
         "<li><a href=\"/healthz\">/healthz</a>: \"ok\" once the service has started and serves "
         "the control API, else status 503 and why not</li>\n"
         "<li><a href=\"/debug/status\">/debug/status</a>: version, uptime, build, ports and "
         "the management channel (JSON)</li>\n"
         "<li><a href=\"/debug/requests\">/debug/requests</a>: recent control API calls with "
         "status, reply code and duration</li>\n"
         "<li><a href=\"/debug/events\">/debug/events</a>: recent control API server "
         "events</li>\n"
         "<li><a href=\"/debug/dns\">/debug/dns</a>: name-resolution rules and the local "
         "resolver (JSON)</li>\n"
         "<li><a href=\"/debug/pprof/\">/debug/pprof/</a>: command line, threads, heap "
         "profile, allocator statistics, CPU profile and symbols</li>\n"
         "</ul>\n</body></html>\n";
}

// The links are relative, so the page relies on being served with the trailing slash: from
// /debug/pprof/, "cmdline" leads to /debug/pprof/cmdline and "../dns" to /debug/dns.
std::string PprofIndexPage() {
  return "<html><head><title>/debug/pprof/</title></head><body>\n"
         "<p>Runtime diagnostics of this process:</p>\n<ul>\n"
         "<li><a href=\"cmdline\">cmdline</a>: the command line</li>\n"
         "<li><a href=\"threads\">threads</a>: every thread with its state</li>\n"
         "<li><a href=\"heap\">heap</a>: sampled live heap for pprof</li>\n"
         "<li><a href=\"allocator\">allocator</a>: allocator statistics</li>\n"
         "<li><a href=\"profile?seconds=30\">profile</a>: CPU profile for pprof "
         "(?seconds=1 to 30)</li>\n"
         "<li><a href=\"symbol\">symbol</a>: names of code addresses for pprof (POST "
         "0x1+0x2+...)</li>\n"
         "<li><a href=\"../requests\">requests</a>: recent control API calls</li>\n"
         "<li><a href=\"../events\">events</a>: recent control API server events</li>\n"
         "<li><a href=\"../dns\">dns</a>: name-resolution rules and the local resolver</li>\n"
         "<li><a href=\"../status\">status</a>: version, uptime, build and ports</li>\n"
         "</ul>\n</body></html>\n";
}

Result<std::string> CpuProfiler::CpuProfile(const std::string& seconds_text) {
  int seconds = 0;
  for (char c : seconds_text) {
    if (c < '0' || c > '9' || seconds > kMaxProfileSeconds) {
      seconds = -1;
      break;
    }
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds_text.empty() || seconds < 1 || seconds > kMaxProfileSeconds) {
    return MakeError(
        "seconds must be a whole number from 1 to " + std::to_string(kMaxProfileSeconds), 400);
  }
#ifdef BRIM_CPU_PROFILER
  // A second request is told so rather than queued.
  if (running_.exchange(true)) return MakeError("a CPU profile is already being taken", 409);
  struct Release {
    std::atomic<bool>& running;
    ~Release() { running = false; }
  } release{running_};
  auto* system = platform::Current().system;
  if (system == nullptr) return MakeError("CPU profile: no temporary folder");
  // A folder of our own, so nobody else can place a link where the profiler writes.
  const std::string dir = system->TempDir() + "/brim-profile";
  if (auto made = platform::CreatePrivateDirectories(dir); !made) return made.error();
  // The process has one profiler: a file per profiler, so another's request cannot remove the
  // file this one is writing before it is refused.
  const std::string path =
      dir + "/cpu-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".prof";
  (void)platform::RemoveFile(path);
  if (ProfilerStart(path.c_str()) == 0) {
    return MakeError("CPU profile: the profiler cannot start (another profile is running)", 409);
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  auto file = platform::OpenFile(path, "rb");
  if (!file) return file.error();
  std::string data;
  char buf[8192];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof(buf), *file)) > 0) data.append(buf, n);
  std::fclose(*file);
  (void)platform::RemoveFile(path);
  return data;
#else
  return MakeError("CPU profile: this build has no profiler (gperftools, in the Linux build only)",
                   501);
#endif
}

std::string SymbolCountPage() {
  // pprof only asks whether there are names at all; it counts none.
  return platform::CanNameSymbols() ? "num_symbols: 1\n" : "num_symbols: 0\n";
}

Result<std::string> SymbolNames(const std::string& body) {
  // The HTTP server is given the same limit; this check also holds for callers that pass a body
  // directly.
  if (body.size() > kMaxSymbolRequestBytes) {
    return MakeError("at most " + std::to_string(kMaxSymbolRequestBytes) + " bytes", 400);
  }
  std::string_view rest(body);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  if (rest.empty()) return MakeError("expected addresses 0x1+0x2+...", 400);
  std::vector<std::uintptr_t> addresses;
  // Each turn takes one item up to the next plus: "0x1+0x2" gives 1 and then 2. An empty item, as
  // after a trailing plus, fails the length check, and one bad item refuses the whole request.
  while (true) {
    const size_t plus = rest.find('+');
    const std::string_view item = rest.substr(0, plus);
    // At least one digit and at most two for each byte of an address, which is 3 to 18 characters
    // on a 64-bit build. The upper bound also keeps the number from overflowing.
    if (item.size() < 3 || item.size() > 2 + 2 * sizeof(std::uintptr_t) || item[0] != '0' ||
        (item[1] != 'x' && item[1] != 'X')) {
      return MakeError("expected addresses 0x1+0x2+...", 400);
    }
    std::uintptr_t address = 0;
    const char* digits_end = item.data() + item.size();
    // from_chars takes no 0x prefix, hence the +2, and stops at the first character that is not a
    // hex digit. Stopping short of the end means a bad item, such as 0x1g.
    if (std::from_chars(item.data() + 2, digits_end, address, 16).ptr != digits_end) {
      return MakeError("expected addresses 0x1+0x2+...", 400);
    }
    // Checked before the push, so exactly kMaxSymbolAddresses are accepted and one more is
    // refused.
    if (addresses.size() == kMaxSymbolAddresses) {
      return MakeError("at most " + std::to_string(kMaxSymbolAddresses) + " addresses", 400);
    }
    addresses.push_back(address);
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  std::string out;
  for (const auto address : addresses) {
    auto name = platform::SymbolAt(address);
    // An address without a name gets no line: pprof shows the address itself.
    if (!name) continue;
    // Room for 0x, two digits for each byte and the closing NUL.
    char hex[2 + 2 * sizeof(std::uintptr_t) + 1];
    std::snprintf(hex, sizeof(hex), "0x%" PRIxPTR, address);
    out += hex;
    out += '\t';
    out += Cell(*name);
    out += '\n';
  }
  return out;
}

std::string DnsPage(const dns::Resolver* resolver) {
  nlohmann::ordered_json page;
  const std::string version = machineid::GetOSVersion();
  page["osVersion"] = version;
  page["mode"] = version == "7" ? "local resolver" : "nrpt";
  page["vpnServerIp"] = state::VpnServerIp.Value();
  auto rules = tunnel::ListOurRules();
  page["rules"] = nlohmann::ordered_json::array();
  if (rules) {
    for (const auto& rule : *rules) {
      page["rules"].push_back(
          {{"key", rule.key}, {"names", rule.names}, {"servers", rule.servers}});
    }
  } else {
    page["rulesError"] = rules.message();
  }
  const auto upstreams = resolver ? resolver->UpstreamServers() : nullptr;
  page["localResolver"] = {{"state", static_cast<int>(state::LocalDnsStateCode.Get())},
                           {"port", resolver ? resolver->port() : 0},
                           {"listenPort", resolver ? resolver->listen_port() : 0},
                           {"upstreams", upstreams ? *upstreams : std::vector<std::string>{}}};
  // Names come from the gateway: anything not UTF-8 is replaced, never thrown on.
  return page.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string StatusPage(int diagnostics_port, std::chrono::seconds uptime,
                       const service::LastErrors& errors) {
  nlohmann::ordered_json page;
  page["version"] = std::string(constant::kVersion);
  page["uptimeSeconds"] = uptime.count();
#ifdef NDEBUG
  page["build"] = "Release";
#else
  page["build"] = "Debug";
#endif
  page["ports"] = {{"controlApi", state::Flags.Get().grpcPort}, {"diagnostics", diagnostics_port}};
  // The log names carry trailing blanks; a status page does not.
  std::string channel(constant::ConnectionStateName(state::MgmChannelState.Value()));
  while (!channel.empty() && channel.back() == ' ') channel.pop_back();
  page["managementChannel"] = channel;
  // The port the last answered knock named (0: none yet), for the channel's reachability check.
  page["managementChannelPort"] = state::MgmChannelPort.Get();
  // Where an operator finds the log, and what the network check probes, without guessing.
  const std::string log_file = utils::GetLogPath();
  const auto cut = log_file.find_last_of("/\\");
  page["log"] = {{"file", log_file},
                 {"folder", cut == std::string::npos ? std::string() : log_file.substr(0, cut)}};
  page["webProbe"] = service::WebProbeUrl();
  // Each subsystem's last error with its time (milliseconds since the epoch, and local), so a
  // client can tell an error of its own attempt from an older one; the sequence orders errors of
  // the same instant.
  page["lastErrors"] = nlohmann::ordered_json::object();
  for (const auto& error : errors.Entries()) {
    page["lastErrors"][std::string(logger::SubsystemName(error.subsystem))] = {
        {"text", error.text},
        {"timeMs",
         std::chrono::duration_cast<std::chrono::milliseconds>(error.time.time_since_epoch())
             .count()},
        {"timeText", FormatTime(error.time)},
        {"sequence", error.sequence}};
  }
  // Where the tunnel's configuration is written at each tunnel start (for `brimctl diag`).
  page["tunnel"] = {{"config", tunnel::OvpnConfigPath()}};
  return page.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string CmdlinePage() {
  auto* stats = Stats();
  if (stats == nullptr) return "command line: not available\n";
  auto args = stats->CommandLine();
  if (!args) return "command line: " + args.message() + "\n";
  // Arguments separated by NUL bytes, as the kernel keeps them.
  std::string out;
  for (size_t i = 0; i < args->size(); ++i) {
    // The NUL goes between arguments only, with none after the last, so an argument that contains
    // blanks can still be told from two arguments.
    if (i > 0) out.push_back('\0');
    out += (*args)[i];
  }
  return out;
}

std::string ThreadsPage() {
  auto* stats = Stats();
  if (stats == nullptr) return "threads: not available\n";
  auto threads = stats->Threads();
  if (!threads) return "threads: " + threads.message() + "\n";
  std::ostringstream out;
  out << "threads: " << threads->size() << "\n\ntid\tname\tstate\n";
  for (const auto& thread : *threads) {
    out << thread.id << "\t" << Cell(thread.name) << "\t" << Cell(thread.state) << "\n";
  }
  return out.str();
}

std::string AllocatorPage() {
  // Statistics of the sampling allocator come first; without them the page falls back to what the
  // platform tells about the heap.
  if (auto own = SamplingAllocatorStatistics()) return *own;
  return HeapPage();
}

std::string HeapPage() {
  auto* stats = Stats();
  if (stats == nullptr) return "heap profile: not available\n";
  auto heap = stats->Heap();
  if (!heap) return "heap profile: " + heap.message() + "\n";
  std::ostringstream out;
  out << "heap profile: allocator statistics\n"
      << "bytes from the system: " << heap->system_bytes << "\n"
      << "bytes in use: " << heap->in_use_bytes << "\n"
      << "free bytes: " << heap->free_bytes << "\n";
  if (!heap->report.empty()) out << "\n" << heap->report;
  return out.str();
}

std::string RequestsPage(const Diagnostics& records) {
  auto calls = records.Calls();
  std::ostringstream out;
  out << "recent calls: " << calls.size() << " (newest last, at most " << Diagnostics::kMaxCalls
      << ")\n\nstart\tmethod\tpeer\tstatus\tduration_us\treply_code\n";
  // Both codes are plain numbers: in the gRPC status 0 means OK, while a reply code of 0 is shown
  // as "-".
  for (const auto& call : calls) {
    // The peer and method come from the caller: no control character may forge a row.
    out << FormatTime(call.start) << "\t" << Cell(call.method) << "\t" << Cell(call.peer) << "\t"
        << call.status_code << "\t" << call.duration.count() << "\t"
        << (call.reply_code == 0 ? std::string("-") : std::to_string(call.reply_code)) << "\n";
  }
  return out.str();
}

std::string EventsPage(const Diagnostics& records) {
  auto events = records.Events();
  std::ostringstream out;
  out << "recent events: " << events.size() << " (newest last, at most " << Diagnostics::kMaxEvents
      << ")\n\n";
  for (const auto& event : events) out << FormatTime(event.time) << "\t" << event.text << "\n";
  return out.str();
}

Result<std::unique_ptr<DiagnosticsListener>> StartDiagnostics(int port, const Diagnostics& records,
                                                              const dns::Resolver* resolver) {
  auto listener = std::make_unique<HttpDiagnostics>(records, resolver);
  if (auto status = listener->Start(port); !status) return status.error();
  return std::unique_ptr<DiagnosticsListener>(std::move(listener));
}

int DiagnosticsPort() {
  const char* text = std::getenv("BRIM_DIAG_PORT");
  if (text == nullptr || *text == '\0') return 8078;
  char* end = nullptr;
  long port = std::strtol(text, &end, 10);
  // *end must be the closing NUL, so "80x" falls back to 8078. So do numbers out of range, even
  // huge ones, which strtol caps at the largest long. 0 is let through, and Start takes it as any
  // free port.
  if (*end != '\0' || port < 0 || port > 65535) return 8078;
  return static_cast<int>(port);
}

}  // namespace brim::client
