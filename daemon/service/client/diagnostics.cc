#include "daemon/service/client/diagnostics.h"

#include <httplib.h>
#include <malloc.h>
#include <stdio.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace brim::client {
namespace {

std::string FormatTime(std::chrono::system_clock::time_point time) {
  auto seconds = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count() %
      1000000;
  char out[96];
  std::snprintf(out, sizeof(out), "%s.%06lld", buf, static_cast<long long>(micros));
  return out;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string StateName(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk sleep";
    case 'T':
      return "stopped";
    case 't':
      return "tracing stop";
    case 'Z':
      return "zombie";
    case 'X':
      return "dead";
    case 'I':
      return "idle";
    default:
      return std::string(1, state);
  }
}

class HttpDiagnostics final : public DiagnosticsListener {
 public:
  HttpDiagnostics() {
    auto text = [](std::string (*page)()) {
      return [page](const httplib::Request&, httplib::Response& res) {
        res.set_content(page(), "text/plain; charset=utf-8");
      };
    };
    server_.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(PprofIndexPage(), "text/html; charset=utf-8");
    });
    server_.Get("/debug/pprof/cmdline", text(&CmdlinePage));
    server_.Get("/debug/pprof/threads", text(&ThreadsPage));
    server_.Get("/debug/pprof/heap", text(&HeapPage));
    server_.Get("/debug/requests", text(&RequestsPage));
    server_.Get("/debug/events", text(&EventsPage));
  }

  ~HttpDiagnostics() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Status Start(int port) {
    port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1") : port;
    if (port != 0 && !server_.bind_to_port("127.0.0.1", port)) {
      return MakeError("diagnostics listen error : cannot bind 127.0.0.1:" + std::to_string(port));
    }
    if (port_ <= 0) return MakeError("diagnostics listen error : cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return Ok();
  }

  int Port() const override { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace

std::string PprofIndexPage() {
  return "<html><head><title>/debug/pprof/</title></head><body>\n"
         "<p>Runtime diagnostics of this process:</p>\n<ul>\n"
         "<li><a href=\"cmdline\">cmdline</a>: the command line</li>\n"
         "<li><a href=\"threads\">threads</a>: every thread with its state</li>\n"
         "<li><a href=\"heap\">heap</a>: allocator statistics</li>\n"
         "<li><a href=\"../requests\">requests</a>: recent control API calls</li>\n"
         "<li><a href=\"../events\">events</a>: recent control API server events</li>\n"
         "</ul>\n</body></html>\n";
}

std::string CmdlinePage() {
  // Arguments separated by NUL bytes, as the kernel keeps them.
  auto raw = ReadWhole("/proc/self/cmdline");
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  return raw;
}

std::string ThreadsPage() {
  std::ostringstream out;
  size_t count = 0;
  std::ostringstream rows;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    auto stat = ReadWhole(entry.path().string() + "/stat");
    // "tid (comm) S ...": the name may hold blanks and parentheses, so find the last ')'.
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) {
      continue;
    }
    ++count;
    rows << entry.path().filename().string() << "\t" << stat.substr(open + 1, close - open - 1)
         << "\t" << StateName(stat[close + 2]) << "\n";
  }
  out << "threads: " << count << "\n\ntid\tname\tstate\n" << rows.str();
  return out.str();
}

std::string HeapPage() {
  std::ostringstream out;
  struct mallinfo2 info = mallinfo2();
  out << "heap profile: allocator statistics\n"
      << "arena (bytes from the system): " << info.arena << "\n"
      << "ordblks (free chunks): " << info.ordblks << "\n"
      << "hblks (mapped regions): " << info.hblks << "\n"
      << "hblkhd (bytes in mapped regions): " << info.hblkhd << "\n"
      << "uordblks (bytes in use): " << info.uordblks << "\n"
      << "fordblks (free bytes): " << info.fordblks << "\n"
      << "keepcost (releasable bytes): " << info.keepcost << "\n\n";
  char* buffer = nullptr;
  size_t size = 0;
  if (FILE* stream = open_memstream(&buffer, &size)) {
    malloc_info(0, stream);
    std::fclose(stream);
    out << std::string(buffer, size);
    std::free(buffer);
  }
  return out.str();
}

std::string RequestsPage() {
  auto calls = Diagnostics::Instance().Calls();
  std::ostringstream out;
  out << "recent calls: " << calls.size() << " (newest last, at most " << Diagnostics::kMaxCalls
      << ")\n\nstart\tmethod\tpeer\tstatus\tduration_us\n";
  for (const auto& call : calls) {
    out << FormatTime(call.start) << "\t" << call.method << "\t" << call.peer << "\t"
        << call.status_code << "\t" << call.duration.count() << "\n";
  }
  return out.str();
}

std::string EventsPage() {
  auto events = Diagnostics::Instance().Events();
  std::ostringstream out;
  out << "recent events: " << events.size() << " (newest last, at most " << Diagnostics::kMaxEvents
      << ")\n\n";
  for (const auto& event : events) out << FormatTime(event.time) << "\t" << event.text << "\n";
  return out.str();
}

Result<std::unique_ptr<DiagnosticsListener>> StartDiagnostics(int port) {
  auto listener = std::make_unique<HttpDiagnostics>();
  if (auto status = listener->Start(port); !status) return status.error();
  return std::unique_ptr<DiagnosticsListener>(std::move(listener));
}

int DiagnosticsPort() {
  const char* text = std::getenv("BRIM_DIAG_PORT");
  if (text == nullptr || *text == '\0') return 8078;
  char* end = nullptr;
  long port = std::strtol(text, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return 8078;
  return static_cast<int>(port);
}

}  // namespace brim::client
