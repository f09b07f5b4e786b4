// The management channel: one TLS connection to the gateway carrying length-prefixed frames,
// on the process-wide I/O engine, with reconnection after a loss.
#pragma once

#include <functional>
#include <string_view>

#include "platform/result.h"

namespace brim::session {

// Closes any current connection, then connects; on failure the state becomes Failed.
Status ConnectMgmServer();

// Sets Disconnected, then closes the current connection once the frames already queued on it are
// written (no reconnection follows).
void StopTcpConnection();

// Ends the I/O engine: any current connection is dropped without notice, a reconnection in
// progress stops, and the engine's thread and tasks are joined. A later connection starts a new
// engine. Called by the service core on stop, after the control API and the tasks that use the
// channel have ended.
void ShutdownChannel();

// Writes one frame (length, then body) on the current connection and waits for the outcome.
// Frames are written one after the other; a write that does not finish within its deadline
// closes the connection.
Status writeTcpMessage(std::string_view body);

// Queues one frame on the current connection and returns at once; the outcome is only logged.
// For notices nobody may wait on (the logout's).
Status postTcpMessage(std::string_view body);

// Whether a connection is current (tests, diagnostics).
bool HasCurrentConnection();

// DNS steering clean-up when reconnection gives up: removing the name-resolution rules, and on
// Windows 7 restoring the adapters' DNS. Start-up connects them to the DNS steering package.
struct ChannelGiveUpHooks {
  std::function<void()> remove_dns_rule;
  std::function<void()> revert_interface_dns_info;
};
void SetChannelGiveUpHooks(ChannelGiveUpHooks hooks);

}  // namespace brim::session
