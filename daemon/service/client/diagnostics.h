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

#include "platform/result.h"

namespace brim::client {

struct CallRecord {
  std::chrono::system_clock::time_point start;
  std::string method;
  std::string peer;
  int status_code = 0;
  std::chrono::microseconds duration{0};
};

struct EventRecord {
  std::chrono::system_clock::time_point time;
  std::string text;
};

// Bounded rings of recent calls and events; the oldest entries are dropped first.
class Diagnostics {
 public:
  static constexpr size_t kMaxCalls = 256;
  static constexpr size_t kMaxEvents = 128;

  static Diagnostics& Instance();

  void RecordCall(CallRecord record);
  void RecordEvent(std::string text);
  std::vector<CallRecord> Calls() const;
  std::vector<EventRecord> Events() const;
  void ClearForTesting();

 private:
  mutable std::mutex mutex_;
  std::deque<CallRecord> calls_;
  std::deque<EventRecord> events_;
};

// Page bodies (text/plain unless noted).
std::string PprofIndexPage();  // text/html
std::string CmdlinePage();
std::string ThreadsPage();
std::string HeapPage();
std::string RequestsPage();
std::string EventsPage();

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
