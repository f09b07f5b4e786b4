// Runtime diagnostics of this process over plain HTTP on 127.0.0.1: process, thread and heap
// pages, and the recent control API calls and server events. No page shows a token, a key or a
// request's contents: calls are recorded by method, peer, status and duration only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/service/client/service/call_records.h"
#include "daemon/service/dns/local_dns.h"
#include "platform/result.h"

namespace brim::client {

using service::CallRecord;
using service::Diagnostics;
using service::EventRecord;

// Page bodies (text/plain unless noted).
std::string IndexPage();       // text/html: every page with one line each
std::string PprofIndexPage();  // text/html
std::string CmdlinePage();
std::string ThreadsPage();
// Allocator statistics (at /debug/pprof/allocator; /debug/pprof/heap is the sampled heap): the
// sampling allocator's own where the build uses it, else what the platform layer reports
// (HeapPage).
std::string AllocatorPage();
std::string HeapPage();
std::string RequestsPage(const Diagnostics& records);
std::string EventsPage(const Diagnostics& records);
// Name-resolution steering: mode, our rules in the registry, the local resolver (JSON).
std::string DnsPage(const dns::Resolver* resolver);
// What a status line needs of the service itself (JSON): version, uptime, build, listening ports,
// the management channel's state, the log's file and folder, the network check's web probe and
// the last error of each subsystem (`lastErrors`: subsystem name to text, time and sequence) and
// where the tunnel's configuration is written.
// Nothing about the user.
std::string StatusPage(int diagnostics_port, std::chrono::seconds uptime,
                       const service::LastErrors& errors);

// The longest CPU profile one request may ask for: it holds one of the listener's two workers.
inline constexpr int kMaxProfileSeconds = 30;
// Takes CPU profiles of this process, one at a time: each diagnostics listener has its own.
class CpuProfiler {
 public:
  // A profile over `seconds` (text, 1 to kMaxProfileSeconds), in the format pprof reads. The
  // error's code is the HTTP status to answer: 400 for a bad duration, 409 while another
  // profile runs (this profiler's or another in the process), 501 when the build has no
  // profiler.
  Result<std::string> CpuProfile(const std::string& seconds);

 private:
  std::atomic<bool> running_{false};
};

// The symbol page pprof asks for when it reads a profile from this listener: GET answers
// "num_symbols: N" (0 when this system cannot name addresses), POST takes "0x1+0x2+..." and
// answers one "0xADDR\tname" line per address that has a name.
inline constexpr size_t kMaxSymbolRequestBytes = size_t{64} * 1024;
inline constexpr size_t kMaxSymbolAddresses = 4096;
std::string SymbolCountPage();
// The error's code is the HTTP status to answer: 400 for a malformed or too long list.
Result<std::string> SymbolNames(const std::string& body);

// A running diagnostics listener; stops when destroyed.
class DiagnosticsListener {
 public:
  virtual ~DiagnosticsListener() = default;
  virtual int Port() const = 0;
};

// Binds 127.0.0.1:`port` (0: any free port) and serves on a task of its own; the call and event
// pages show `records`, which must outlive the listener.
Result<std::unique_ptr<DiagnosticsListener>> StartDiagnostics(
    int port, const Diagnostics& records, const dns::Resolver* resolver = nullptr);

// The port from BRIM_DIAG_PORT, default 8078.
int DiagnosticsPort();

}  // namespace brim::client
