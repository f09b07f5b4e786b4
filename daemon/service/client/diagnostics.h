// Runtime diagnostics of this process over plain HTTP on 127.0.0.1: process, thread and heap
// pages, and the recent control API calls and server events. No page shows a token, a key or a
// request's contents: calls are recorded by method, peer, status and duration only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/service/client/service/call_records.h"
#include "platform/result.h"

namespace brim::client {

using service::CallRecord;
using service::Diagnostics;
using service::EventRecord;

// Page bodies (text/plain unless noted).
std::string PprofIndexPage();  // text/html
std::string CmdlinePage();
std::string ThreadsPage();
std::string HeapPage();
std::string RequestsPage();
std::string EventsPage();
// Name-resolution steering: mode, our rules in the registry, the local resolver (JSON).
std::string DnsPage();
// What a status line needs of the service itself (JSON): version, uptime, build, listening ports
// and the management channel's state. Nothing about the user.
std::string StatusPage(int diagnostics_port, std::chrono::seconds uptime);

// A running diagnostics listener; stops when destroyed.
class DiagnosticsListener {
 public:
  virtual ~DiagnosticsListener() = default;
  virtual int Port() const = 0;
};

// Binds 127.0.0.1:`port` (0: any free port) and serves on a task of its own.
Result<std::unique_ptr<DiagnosticsListener>> StartDiagnostics(int port);

// The port from BRIM_DIAG_PORT, default 8078.
int DiagnosticsPort();

}  // namespace brim::client
