// The management channel: one TLS connection to the gateway carrying length-prefixed frames,
// on an I/O engine of its own, with reconnection after a loss.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "daemon/lib/timing/timing.h"
#include "platform/result.h"

namespace brim::session {

// DNS steering clean-up when reconnection gives up: removing the name-resolution rules, and on
// Windows 7 restoring the adapters' DNS. The service core connects them to the DNS steering.
struct ChannelGiveUpHooks {
  std::function<void()> remove_dns_rule;
  std::function<void()> revert_interface_dns_info;
};

// One received frame body, on the engine thread, one after the other in arrival order.
using FrameHandler = std::function<void(std::string_view body)>;

// What the channel is given by its owner for the life of its engine.
struct ChannelEnvironment {
  ChannelGiveUpHooks give_up{};
  // How long a dial (TCP connect and TLS handshake) or the write of one frame may take. Zero:
  // 15 s, shrunk by the time scale but never below 1 s.
  std::chrono::milliseconds io_deadline{0};
  // What the gateway's frames set off (the owner's message layer); empty: they are dropped.
  FrameHandler on_frame{};
};

namespace detail {
struct ChannelState;
}  // namespace detail

// What the channel has done so far, for tests and diagnostics to wait on.
struct ChannelCounts {
  uint64_t opened = 0;         // connections that began reading
  uint64_t closed = 0;         // connections whose reading ended
  uint64_t close_handled = 0;  // close handlings run to their end, a reconnection included
  uint64_t frames_queued = 0;  // frames handed to a connection to write
};

class Channel {
 public:
  // `clock` times the reconnection's waits (3 s pause, 2 s between attempts); it must outlive
  // the channel.
  explicit Channel(timing::Clock& clock = timing::RealClock());
  // Shuts the engine down if it still runs.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Starts the I/O engine with its environment. The owner calls it once before the channel is
  // used, and ends it with Shutdown; starting again before that is refused.
  Status Start(ChannelEnvironment env);

  // Closes any current connection, then connects; on failure the state becomes Failed (also
  // when the channel was not started). A stop request ends the lookup and the dial as a failure.
  Status ConnectMgmServer(const std::stop_token& stop = {});

  // Sets Disconnected, then closes the current connection once the frames already queued on it
  // are written (no reconnection follows).
  void StopTcpConnection();

  // Ends the I/O engine: any current connection is dropped without notice, a reconnection in
  // progress stops, and the engine's thread and tasks are joined (a close task still running
  // after `deadline` is left behind). Connections fail until the next Start. The owner calls it
  // on stop, after the control API and the tasks that use the channel have ended.
  void Shutdown(std::chrono::milliseconds deadline = std::chrono::seconds(30));

  // Writes one frame (length, then body) on the current connection and waits for the outcome.
  // Frames are written one after the other; a write that does not finish within its deadline
  // closes the connection.
  Status writeTcpMessage(std::string_view body);

  // Queues one frame on the current connection and returns at once; the outcome is only logged.
  // For notices nobody may wait on (the logout's).
  Status postTcpMessage(std::string_view body);

  // Whether a connection is current (tests, diagnostics).
  bool HasCurrentConnection() const;
  ChannelCounts Counts() const;

 private:
  // Shared with the close handling, which a shutdown that times out lets go.
  const std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace brim::session
