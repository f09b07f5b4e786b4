// Bounded rings of the recent control API calls and server events, for the diagnostics pages.
// Calls are recorded by method, peer, status, reply code and duration only: never a request's
// contents.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/service/client/service/last_errors.h"

namespace brim::service {

struct CallRecord {
  std::chrono::system_clock::time_point start;
  std::string method;
  std::string peer;
  int status_code = 0;
  std::chrono::microseconds duration{0};
  // The reply's own `code` (BasicResponse and its like); 0 when the reply has none.
  int reply_code = 0;
};

struct EventRecord {
  std::chrono::system_clock::time_point time;
  std::string text;
};

// The oldest entries are dropped first. One per control API server, owned by the service core
// and shared with the diagnostics pages; safe to use from any thread.
class Diagnostics {
 public:
  static constexpr size_t kMaxCalls = 256;
  static constexpr size_t kMaxEvents = 128;

  void RecordCall(CallRecord record);

  // Calls in flight that the server's interceptor records when they end. A unary guard hands
  // such a call's reply code over instead of recording the call a second time. `call` is the
  // call's server context, known to both.
  void BeginCall(const void* call);
  // False when no interceptor follows `call`: the guard records it itself.
  bool NoteReplyCode(const void* call, int reply_code);
  // The code noted for `call` (0: none), and forgets the call.
  int EndCall(const void* call);
  void RecordEvent(std::string text);
  // What /healthz answers: ready once the service's start-up has finished and the control API
  // serves; before that and from the stop request on, why it is not.
  void SetReady();
  void SetNotReady(std::string reason);
  // Empty when ready, else the reason.
  std::string NotReadyReason() const;
  std::vector<CallRecord> Calls() const;
  std::vector<EventRecord> Events() const;
  // The last error of each subsystem (the status page shows them).
  LastErrors& Errors() { return errors_; }
  const LastErrors& Errors() const { return errors_; }

 private:
  mutable std::mutex mutex_;
  std::deque<CallRecord> calls_;
  std::deque<EventRecord> events_;
  // One entry per call in flight, removed when the call ends.
  std::unordered_map<const void*, int> live_;
  LastErrors errors_;
  std::string not_ready_ = "starting: the control API is not serving yet";
};

}  // namespace brim::service
