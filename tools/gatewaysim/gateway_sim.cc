/*
 * Plays the gateway's side of the protocol for a client: it answers UDP knocks, accepts TLS
 * connections, records the frames received and sends canned or pushed bytes. Sockets and sessions
 * live on one io thread, where each handler starts the next operation. Callers on other threads
 * set replies and read records under `mutex`, wait on `changed`, and hand socket work over through
 * RunOnIo. Such calls block until the io thread has run them, so they need Start first and must
 * not follow Stop.
 */
#include "tools/gatewaysim/gateway_sim.h"

#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <set>
#include <thread>

namespace brim::gatewaysim {
namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Larger declared frames end the connection: the simulator does not follow such a stream.
constexpr uint32_t kMaxFrame = 16 * 1024 * 1024;

}  // namespace

// State shared by the io thread and the callers. The fields from knock_reply down to `open` are
// guarded by `mutex`, apart from the two containers marked as belonging to the io thread.
struct GatewaySim::Impl {
  struct Session;

  explicit Impl(Options opts)
      : options(std::move(opts)),
        tls(asio::ssl::context::tls_server),
        udp_socket(io),
        acceptor(io) {}

  Options options;
  // Declared before the sockets, and so destroyed after them, since they refer to it.
  asio::io_context io;
  asio::ssl::context tls;
  udp::socket udp_socket;
  tcp::acceptor acceptor;
  std::thread thread;
  std::array<uint8_t, 65536> udp_buffer{};
  udp::endpoint udp_peer;
  uint16_t udp_port = 0;
  uint16_t tls_port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  ::protocol::AuthorizationResponse knock_reply;
  // When set, it is sent as it stands in place of knock_reply.
  std::optional<std::string> knock_raw;
  bool answer_knock = true;
  ::protocol::AuthTokenResp token_reply;
  bool answer_token = true;
  bool handshake = true;                // false: accepted TCP connections are held, never answered
  bool reading = true;                  // false: connections stop reading after the handshake
  std::optional<std::string> greeting;  // sent on every connection after its handshake
  std::chrono::milliseconds greeting_after{0};
  std::vector<std::string> knocks;
  std::vector<Frame> frames;
  size_t accepted = 0;
  std::set<std::shared_ptr<Session>> sessions;   // io thread only, counted in `open`
  std::vector<std::shared_ptr<Session>> silent;  // io thread only: accepted, never answered
  // Copy of sessions.size() that other threads may read under the mutex. Connections held in
  // `silent` are not counted.
  size_t open = 0;

  void Notify() { changed.notify_all(); }

  // Keeps one receive pending at a time. The buffer and peer address are shared, so the next
  // receive starts after HandleKnock has finished with both.
  void ReceiveKnock() {
    udp_socket.async_receive_from(
        asio::buffer(udp_buffer), udp_peer, [this](const asio::error_code& ec, size_t n) {
          // Closing the socket in Stop ends the chain here. After other errors it goes on
          // receiving.
          if (ec == asio::error::operation_aborted) return;
          if (!ec) HandleKnock(std::string(reinterpret_cast<char*>(udp_buffer.data()), n));
          ReceiveKnock();
        });
  }

  void HandleKnock(std::string datagram) {
    std::string reply;
    {
      std::lock_guard lock(mutex);
      // Recorded before the answer is decided, so a test can wait for a knock that gets no reply.
      knocks.push_back(std::move(datagram));
      Notify();
      if (!answer_knock) return;
      if (knock_raw) {
        reply = *knock_raw;
      } else {
        auto response = knock_reply;
        // An empty port is filled in with the one really bound, which a caller cannot know
        // beforehand when the system picks it. The copy leaves knock_reply unchanged.
        if (response.tcpport().empty()) response.set_tcpport(std::to_string(tls_port));
        reply = GatewaySim::Unit(::protocol::CLIENT_SPA_RESP, response);
      }
    }
    // Sent after the lock is released. An error is ignored and looks to the client like a lost
    // datagram.
    asio::error_code ignored;
    udp_socket.send_to(asio::buffer(reply), udp_peer, 0, ignored);
  }

  void Accept() {
    acceptor.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
      // An accept may have completed just before the acceptor was closed; the is_open test catches
      // that case, where the error code is not set.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        auto session = std::make_shared<Session>(*this, std::move(socket));
        session->Start();
      }
      Accept();
    });
  }

  // Used by Start and again when accepting resumes. The bound port is written back to tls_port, so
  // a port first chosen by the system is requested again on the next call.
  Status Listen() {
    asio::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address(options.host, ec), tls_port);
    if (ec) return MakeError("bad host: " + ec.message());
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return MakeError("tls listen: " + ec.message());
    tls_port = acceptor.local_endpoint().port();
    return Ok();
  }

  // Runs `work` on the io thread and waits for it.
  template <typename F>
  void RunOnIo(F work) {
    // `work` and `done` are captured by reference, which holds because the caller waits for
    // completion. Calling this from the io thread would wait for itself, and calling it with
    // `mutex` held can deadlock with work that takes it.
    std::promise<void> done;
    asio::post(io, [&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Bytes to write, and how long to wait before writing them.
  struct Piece {
    std::string bytes;
    std::chrono::milliseconds pause{0};
  };

  // One accepted connection, used on the io thread. Pending handlers hold a shared_ptr to it, so
  // it stays alive through its last callback even after Close has removed it from `sessions`.
  struct Session : std::enable_shared_from_this<Session> {
    Session(Impl& owner, tcp::socket socket)
        : impl(owner), stream(std::move(socket), owner.tls), timer(owner.io) {}

    Impl& impl;
    asio::ssl::stream<tcp::socket> stream;
    asio::steady_timer timer;
    std::array<uint8_t, 16384> chunk{};
    std::string pending;
    std::deque<Piece> out;
    bool writing = false;
    bool closed = false;

    void Start() {
      asio::error_code ignored;
      stream.lowest_layer().set_option(tcp::no_delay(true), ignored);
      bool answer = true;
      {
        std::lock_guard lock(impl.mutex);
        answer = impl.handshake;
      }
      if (!answer) {
        // Keeps the socket open without a handshake. Without this reference the session would be
        // destroyed as soon as the accept handler returned, and the client would see a close.
        impl.silent.push_back(shared_from_this());
        return;
      }
      stream.async_handshake(asio::ssl::stream_base::server,
                             [self = shared_from_this()](const asio::error_code& ec) {
                               // A failed handshake closes the session before it is inserted or
                               // counted in `accepted`.
                               if (ec) return self->Close();
                               self->impl.sessions.insert(self);
                               std::optional<std::string> greeting;
                               std::chrono::milliseconds after{0};
                               bool reading = true;
                               {
                                 std::lock_guard lock(self->impl.mutex);
                                 ++self->impl.accepted;
                                 self->impl.open = self->impl.sessions.size();
                                 self->impl.Notify();
                                 // The settings are copied once per connection, so later changes
                                 // affect only handshakes that finish afterwards.
                                 greeting = self->impl.greeting;
                                 after = self->impl.greeting_after;
                                 reading = self->impl.reading;
                               }
                               // Queued before the first read, which puts the greeting ahead of a
                               // token answer. If reading is off, the session stays in `sessions`
                               // until a write fails or it is closed.
                               if (greeting) self->Queue({std::move(*greeting), after});
                               if (reading) self->Read();
                             });
    }

    void Read() {
      stream.async_read_some(asio::buffer(chunk),
                             [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                               if (ec) return self->Close();
                               self->pending.append(reinterpret_cast<char*>(self->chunk.data()), n);
                               if (!self->Parse()) return self->Close();
                               self->Read();
                             });
    }

    // Takes the complete frames off the front of `pending` and leaves a partial one for the next
    // read. A frame is a 4-byte length, highest byte first, and then the body: 00 00 01 02 means
    // 258 bytes, so 262 must be there. Returns false to have the connection closed.
    bool Parse() {
      while (pending.size() >= 4) {
        auto* p = reinterpret_cast<const uint8_t*>(pending.data());
        uint32_t length = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
                          uint32_t{p[3]};
        // Tested as soon as the header is in, before more of the body is collected.
        if (length > kMaxFrame) return false;
        if (pending.size() < size_t{length} + 4) break;
        Frame frame;
        frame.body = pending.substr(4, length);
        pending.erase(0, size_t{length} + 4);
        auto envelope = management::ParseEnvelope(frame.body);
        // A body that cannot be parsed is still recorded, with `command` left empty.
        if (envelope.ok()) {
          auto command = management::UnpackCommand(*envelope);
          if (command.ok()) frame.command = std::move(command).value();
        }
        std::optional<std::string> answer;
        {
          std::lock_guard lock(impl.mutex);
          // Has to come before the push below, which moves the frame away.
          if (frame.command && frame.command->command() == ::protocol::AUTH_TOKEN &&
              impl.answer_token) {
            answer =
                GatewaySim::Framed(GatewaySim::Unit(::protocol::AUTH_TOKEN_RESP, impl.token_reply));
          }
          impl.frames.push_back(std::move(frame));
          // Waiters may wake before the answer has been queued; seeing the frame does not mean the
          // client has its reply.
          impl.Notify();
        }
        if (answer) Queue({std::move(*answer), {}});
      }
      return true;
    }

    // Appends and starts the writer if it is idle. `writing` keeps it to one async_write at a
    // time, as asio requires for a stream, and so the pieces go out in order.
    void Queue(Piece piece) {
      if (closed) return;
      out.push_back(std::move(piece));
      if (!writing) WriteNext();
    }

    void WriteNext() {
      if (out.empty() || closed) {
        writing = false;
        return;
      }
      writing = true;
      if (out.front().pause.count() > 0) {
        timer.expires_after(out.front().pause);
        // Cleared before the wait, so that the next WriteNext writes this piece; otherwise it
        // would wait again without end.
        out.front().pause = {};
        // The error is ignored because Close sets `closed` before it cancels the timer, and
        // WriteNext then stops by itself.
        timer.async_wait(
            [self = shared_from_this()](const asio::error_code&) { self->WriteNext(); });
        return;
      }
      // The buffer only points at the bytes, so the piece stays at the front until the write
      // completes. Appending to a deque does not move its elements, which lets Queue add pieces
      // meanwhile.
      asio::async_write(stream, asio::buffer(out.front().bytes),
                        [self = shared_from_this()](const asio::error_code& ec, size_t) {
                          if (ec) return self->Close();
                          self->out.pop_front();
                          self->WriteNext();
                        });
    }

    // Runs on the io thread and without `mutex` held, as it takes the lock itself. Further calls
    // return at once, which matters because the aborted read and write handlers come back here.
    void Close() {
      if (closed) return;
      closed = true;
      asio::error_code ignored;
      timer.cancel();
      // Cuts the TCP connection without a TLS shutdown, so the client sees the stream break off.
      stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
      stream.lowest_layer().close(ignored);
      impl.sessions.erase(shared_from_this());
      std::lock_guard lock(impl.mutex);
      impl.open = impl.sessions.size();
      impl.Notify();
    }
  };

  // Queues a copy of the pieces on each open session. Ok means they were queued, not that they
  // were written; with no session it is an error.
  Status Broadcast(std::vector<Piece> pieces) {
    bool any = false;
    RunOnIo([&] {
      for (const auto& session : sessions) {
        for (const auto& piece : pieces) session->Queue(piece);
        any = true;
      }
    });
    if (!any) return MakeError("no open connection");
    return Ok();
  }

  template <typename Pred>
  bool WaitFor(std::chrono::milliseconds timeout, Pred pred) const {
    // The predicate runs with the lock held and may read the guarded fields directly. It is
    // checked again at the timeout, and its last result is returned.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
};

GatewaySim::GatewaySim(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

GatewaySim::~GatewaySim() { Stop(); }

Status GatewaySim::Start() {
  auto& impl = *impl_;
  asio::error_code ec;
  impl.tls.use_certificate_chain(asio::buffer(impl.options.cert_pem), ec);
  if (!ec)
    impl.tls.use_private_key(asio::buffer(impl.options.key_pem), asio::ssl::context::pem, ec);
  if (ec) return MakeError("certificate: " + ec.message());

  impl.tls_port = impl.options.tls_port;
  // Listening comes before the UDP socket, so the TLS port is known when the first knock is
  // answered.
  if (auto listening = impl.Listen(); !listening.ok()) return listening;

  udp::endpoint endpoint(asio::ip::make_address(impl.options.host, ec), impl.options.udp_port);
  if (!ec) impl.udp_socket.open(endpoint.protocol(), ec);
  if (!ec) impl.udp_socket.bind(endpoint, ec);
  if (ec) return MakeError("udp bind: " + ec.message());
  impl.udp_port = impl.udp_socket.local_endpoint().port();

  // Both operations are started before the thread, because io.run() returns at once when there is
  // no work.
  impl.ReceiveKnock();
  impl.Accept();
  impl.thread = std::thread([&impl] { impl.io.run(); });
  return Ok();
}

void GatewaySim::Stop() {
  auto& impl = *impl_;
  // Makes a second Stop, or one without a started thread, do nothing.
  if (!impl.thread.joinable()) return;
  impl.RunOnIo([&] {
    asio::error_code ignored;
    impl.acceptor.close(ignored);
    impl.udp_socket.close(ignored);
    // A copy, since Close erases from the set that would otherwise be iterated.
    auto sessions = impl.sessions;
    for (const auto& session : sessions) session->Close();
    for (const auto& session : impl.silent) session->Close();
    impl.silent.clear();
  });
  // Comes after the closing work, which needs a running io thread. Handlers still queued may not
  // run any more.
  impl.io.stop();
  impl.thread.join();
}

void GatewaySim::SetHandshake(bool answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->handshake = answer;
}

void GatewaySim::SetReading(bool reading) {
  std::lock_guard lock(impl_->mutex);
  impl_->reading = reading;
}

void GatewaySim::SetGreeting(std::optional<std::string> bytes, std::chrono::milliseconds after) {
  std::lock_guard lock(impl_->mutex);
  impl_->greeting = std::move(bytes);
  impl_->greeting_after = after;
}

uint16_t GatewaySim::udp_port() const { return impl_->udp_port; }
uint16_t GatewaySim::tls_port() const { return impl_->tls_port; }

void GatewaySim::SetKnockReply(const ::protocol::AuthorizationResponse& reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->knock_reply = reply;
  // Drops a raw reply set earlier, so the later of the two setters decides.
  impl_->knock_raw.reset();
}

void GatewaySim::SetKnockRawReply(std::optional<std::string> bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->knock_raw = std::move(bytes);
}

void GatewaySim::SetAnswerKnock(bool answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answer_knock = answer;
}

// Returns a copy, as the io thread may append at any moment.
std::vector<std::string> GatewaySim::Knocks() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->knocks;
}

bool GatewaySim::WaitForKnocks(size_t count, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [&] { return impl_->knocks.size() >= count; });
}

void GatewaySim::SetTokenReply(const ::protocol::AuthTokenResp& reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->token_reply = reply;
}

void GatewaySim::SetAnswerToken(bool answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answer_token = answer;
}

// Turning it off closes just the listening socket; existing connections go on. Turning it on
// listens again on the same port, and does nothing if already listening.
void GatewaySim::SetAcceptConnections(bool accept) {
  auto& impl = *impl_;
  impl.RunOnIo([&] {
    if (!accept) {
      asio::error_code ignored;
      impl.acceptor.close(ignored);
    } else if (!impl.acceptor.is_open() && impl.Listen().ok()) {
      impl.Accept();
    }
  });
}

std::vector<Frame> GatewaySim::Frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

bool GatewaySim::WaitForFrames(size_t count, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [&] { return impl_->frames.size() >= count; });
}

// Falls again when connections close, whereas Accepted keeps counting up with each finished
// handshake.
size_t GatewaySim::Connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

size_t GatewaySim::Accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

bool GatewaySim::WaitForConnections(size_t count, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [&] { return impl_->open >= count; });
}

Status GatewaySim::Push(::protocol::Commands command, const google::protobuf::Message& payload) {
  return impl_->Broadcast({{Framed(Unit(command, payload)), {}}});
}

Status GatewaySim::PushRaw(const std::string& bytes) { return impl_->Broadcast({{bytes, {}}}); }

Status GatewaySim::PushSplit(const std::string& bytes, size_t piece,
                             std::chrono::milliseconds pause) {
  std::vector<Impl::Piece> pieces;
  // A piece size of 0 would never advance the loop below.
  if (piece == 0) piece = 1;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    // The pause stands between pieces, so the first has none: 10 bytes in pieces of 4 go out as 4,
    // pause, 4, pause, 2.
    pieces.push_back({bytes.substr(at, piece), at == 0 ? std::chrono::milliseconds(0) : pause});
  }
  return impl_->Broadcast(std::move(pieces));
}

// Closes the sessions that finished the handshake; those in `silent` stay open, and new
// connections are still accepted.
void GatewaySim::DropConnections() {
  auto& impl = *impl_;
  impl.RunOnIo([&] {
    auto sessions = impl.sessions;
    for (const auto& session : sessions) session->Close();
  });
}

// Puts the length that Parse reads in front of the body. It leaves out its own 4 bytes: a body of
// 258 bytes gets 00 00 01 02.
std::string GatewaySim::Framed(const std::string& body) {
  auto n = static_cast<uint32_t>(body.size());
  std::string out;
  out.reserve(body.size() + 4);
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  return out + body;
}

std::string GatewaySim::Unit(::protocol::Commands command,
                             const google::protobuf::Message& payload) {
  auto bytes = management::BuildUnit(::protocol::Notify, 0, command, payload, {});
  // A failed build gives an empty string, which Framed turns into a frame of length 0.
  return bytes.ok() ? bytes.value() : std::string();
}

}  // namespace brim::gatewaysim
