// The management channel: one TLS connection to the gateway carrying length-prefixed frames,
// on the process-wide I/O engine, with reconnection after a loss.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "daemon/lib/timing/timing.h"
#include "daemon/service/session/messages.h"
#include "platform/result.h"

namespace brim::session {

// DNS steering clean-up when reconnection gives up: removing the name-resolution rules, and on
// Windows 7 restoring the adapters' DNS. The service core connects them to the DNS steering.
struct ChannelGiveUpHooks {
  std::function<void()> remove_dns_rule;
  std::function<void()> revert_interface_dns_info;
};

// What the channel is given by its owner for the life of its engine.
struct ChannelEnvironment {
  ChannelGiveUpHooks give_up{};
  // The reconnection's waits (3 s pause, 2 s between attempts). Not owned: it must outlive the
  // engine (until ShutdownChannel returns). Null means the real clock.
  timing::Clock* clock = &timing::RealClock();
  // How long a dial (TCP connect and TLS handshake) or the write of one frame may take. Zero:
  // 15 s, shrunk by the time scale but never below 1 s.
  std::chrono::milliseconds io_deadline{0};
  // What the gateway's frames set off beyond the system's state.
  MessageHooks messages{};
};

// Starts the I/O engine with its environment. The owner (the service core) calls it once before
// the channel is used, and ends it with ShutdownChannel; starting again before that is refused.
Status StartChannel(ChannelEnvironment env);

// Closes any current connection, then connects; on failure the state becomes Failed (also when
// the channel was not started). A stop request ends the lookup and the dial as a failure.
Status ConnectMgmServer(const std::stop_token& stop = {});

// Sets Disconnected, then closes the current connection once the frames already queued on it are
// written (no reconnection follows).
void StopTcpConnection();

// Ends the I/O engine: any current connection is dropped without notice, a reconnection in
// progress stops, and the engine's thread and tasks are joined (a close task still running after
// `deadline` is left behind). Connections fail until the next StartChannel. Called by the service
// core on stop, after the control API and the tasks that use the channel have ended.
void ShutdownChannel(std::chrono::milliseconds deadline = std::chrono::seconds(30));

// Writes one frame (length, then body) on the current connection and waits for the outcome.
// Frames are written one after the other; a write that does not finish within its deadline
// closes the connection.
Status writeTcpMessage(std::string_view body);

// Queues one frame on the current connection and returns at once; the outcome is only logged.
// For notices nobody may wait on (the logout's).
Status postTcpMessage(std::string_view body);

// Whether a connection is current (tests, diagnostics).
bool HasCurrentConnection();

}  // namespace brim::session
