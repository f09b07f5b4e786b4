/*
 * Tests the gateway simulator from the client's side, with a plain UDP socket for the knock and a
 * blocking TLS stream for the management channel. A test sets a reply or greeting, connects, and
 * reads what arrives as frames with a four-byte length in front. It then compares this with what
 * the simulator recorded. Since the simulator works alongside the test, its records are read only
 * after a wait or after a reply has proved that the event took place.
 */
#include "tools/gatewaysim/gateway_sim.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "tests/support/eventually.h"
#include "tests/support/test_pki.h"

namespace brim::gatewaysim {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Each test has its own CA and simulator, so counts such as Accepted() start from zero. io_ is
// never run because the client side uses blocking calls only.
class GatewaySimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testsupport::MakeCa("sim test CA");
    auto server = testsupport::IssueCert(ca_, {"gw.test", {"gw.test"}, {}});
    // Both ports are 0 so that the system picks them; tests ask tls_port() and udp_port() for the
    // results.
    sim_ = std::make_unique<GatewaySim>(Options{"127.0.0.1", 0, 0, server.cert, server.key});
    ASSERT_TRUE(sim_->Start().ok());
  }

  // A plain TLS client trusting the test CA and checking the name "gw.test".
  std::unique_ptr<asio::ssl::stream<tcp::socket>> Dial() {
    auto stream = std::make_unique<asio::ssl::stream<tcp::socket>>(io_, tls_);
    // The CA goes into the context's store, which the stream consults during the handshake, so
    // adding it after creating the stream is early enough.
    tls_.add_certificate_authority(asio::buffer(ca_.cert));
    stream->set_verify_mode(asio::ssl::verify_peer);
    stream->set_verify_callback(asio::ssl::host_name_verification("gw.test"));
    stream->lowest_layer().connect({asio::ip::make_address("127.0.0.1"), sim_->tls_port()});
    // The connect and handshake throw on failure, so a returned stream is already verified and
    // ready to use.
    stream->handshake(asio::ssl::stream_base::client);
    return stream;
  }

  // Blocks until a whole frame has arrived, however it was divided on the way. The bytes 00 00 01
  // 02 give a length of 258, and a length of zero gives an empty body.
  static std::string ReadFrame(asio::ssl::stream<tcp::socket>& stream) {
    std::array<uint8_t, 4> head{};
    asio::read(stream, asio::buffer(head));
    uint32_t n =
        (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
    std::string body(n, '\0');
    asio::read(stream, asio::buffer(body));
    return body;
  }

  testsupport::Pem ca_;
  std::unique_ptr<GatewaySim> sim_;
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
};

TEST_F(GatewaySimTest, FramedPutsABigEndianLengthFirst) {
  // 258 is 1 * 256 + 2, which needs two different bytes and so exposes a wrong byte order. The
  // literal contains NULs, hence its explicit length of 4.
  EXPECT_EQ(GatewaySim::Framed(std::string(258, 'x')).substr(0, 4), std::string("\0\0\x01\x02", 4));
  EXPECT_EQ(GatewaySim::Framed(""), std::string(4, '\0'));
}

TEST_F(GatewaySimTest, KnockReplyNamesTheTlsPortUnlessGiven) {
  asio::ip::udp::socket udp(io_, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  asio::ip::udp::endpoint gateway(asio::ip::make_address("127.0.0.1"), sim_->udp_port());
  std::array<char, 2048> buf{};
  udp.send_to(asio::buffer(std::string("knock")), gateway);
  size_t n = udp.receive(asio::buffer(buf));
  auto command = management::UnpackCommand(*management::ParseEnvelope({buf.data(), n}));
  ASSERT_TRUE(command.ok());
  auto reply = management::UnpackPayload<::protocol::AuthorizationResponse>(*command);
  ASSERT_TRUE(reply.ok());
  // No knock reply was set, so the simulator fills in its own TLS port, which a client needs to
  // find the channel.
  EXPECT_EQ(reply->tcpport(), std::to_string(sim_->tls_port()));
  EXPECT_EQ(sim_->Knocks(), (std::vector<std::string>{"knock"}));

  // A raw reply is sent as it stands, without an envelope, which lets tests feed a client bytes it
  // can't parse.
  sim_->SetKnockRawReply("raw");
  udp.send_to(asio::buffer(std::string("again")), gateway);
  n = udp.receive(asio::buffer(buf));
  EXPECT_EQ(std::string(buf.data(), n), "raw");
}

TEST_F(GatewaySimTest, AnswersTokenRecordsFramesAndPushes) {
  ::protocol::AuthTokenResp reply;
  reply.set_browserpolicy("policy");
  sim_->SetTokenReply(reply);
  auto stream = Dial();
  // The client's handshake can finish before the simulator has registered the connection, so the
  // test waits before relying on it.
  ASSERT_TRUE(sim_->WaitForConnections(1, 5s));

  ::protocol::AuthToken token;
  token.set_token("t");
  asio::write(*stream,
              asio::buffer(GatewaySim::Framed(GatewaySim::Unit(::protocol::AUTH_TOKEN, token))));
  auto answer = management::UnpackCommand(*management::ParseEnvelope(ReadFrame(*stream)));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->command(), ::protocol::AUTH_TOKEN_RESP);
  EXPECT_EQ(management::UnpackPayload<::protocol::AuthTokenResp>(*answer)->browserpolicy(),
            "policy");
  // Frames() is read only once a frame is known to be recorded; indexing an empty list would be
  // undefined.
  ASSERT_TRUE(sim_->WaitForFrames(1, 5s));
  EXPECT_EQ(sim_->Frames()[0].command->command(), ::protocol::AUTH_TOKEN);

  ::protocol::KickoffUser kick;
  kick.set_type(::protocol::KickoffUser::KickOff);
  ASSERT_TRUE(sim_->Push(::protocol::INTERRUPT_USER, kick).ok());
  EXPECT_EQ(management::UnpackCommand(*management::ParseEnvelope(ReadFrame(*stream)))->command(),
            ::protocol::INTERRUPT_USER);

  // The frame is seven bytes, four of length and three of text, and is sent in pieces. Reading it
  // whole shows that the pieces join up again.
  ASSERT_TRUE(sim_->PushSplit(GatewaySim::Framed("abc"), 1, 1ms).ok());
  EXPECT_EQ(ReadFrame(*stream), "abc");

  sim_->DropConnections();
  asio::error_code ec;
  std::array<char, 1> one{};
  asio::read(*stream, asio::buffer(one), ec);
  // The read must end in an error, not in data, once the connection is dropped. With no connection
  // left, Push has nobody to send to and reports failure.
  EXPECT_TRUE(ec);
  EXPECT_EQ(sim_->Connections(), 0u);
  EXPECT_FALSE(sim_->Push(::protocol::INTERRUPT_USER, kick).ok());
}

TEST_F(GatewaySimTest, RefusesConnectionsWhenAskedAndAcceptsAgain) {
  sim_->SetAcceptConnections(false);
  tcp::socket socket(io_);
  asio::error_code ec;
  // Passing ec turns the refusal into a value to check instead of an exception.
  socket.connect({asio::ip::make_address("127.0.0.1"), sim_->tls_port()}, ec);
  EXPECT_TRUE(ec);
  sim_->SetAcceptConnections(true);
  auto stream = Dial();
  EXPECT_TRUE(sim_->WaitForConnections(1, 5s));
  // The refused attempt isn't counted, so the total is 1 and not 2.
  EXPECT_EQ(sim_->Accepted(), 1u);
}

// Every new connection gets the greeting first (at once or after its delay), before anything
// pushed; without one, the first bytes are whatever is pushed.
TEST_F(GatewaySimTest, GreetsEveryConnectionWhenAsked) {
  // Read as a length, these bytes would mean 4294967295, so the greeting is read below as four raw
  // bytes and not through ReadFrame.
  const std::string bad("\xff\xff\xff\xff", 4);
  sim_->SetGreeting(bad);
  for (size_t n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    auto stream = Dial();
    std::string head(4, '\0');
    asio::read(*stream, asio::buffer(head));
    EXPECT_EQ(head, bad);
    // Accepted() counts connections since the start, including closed ones, so it grows by one per
    // round.
    EXPECT_EQ(sim_->Accepted(), n);
  }
  sim_->SetGreeting(bad, 200ms);
  {
    auto stream = Dial();
    const auto connected = std::chrono::steady_clock::now();
    std::string head(4, '\0');
    asio::read(*stream, asio::buffer(head));
    EXPECT_EQ(head, bad);
    // The clock starts after the handshake has returned, possibly a little later than the
    // simulator's delay, so 150 ms is required of the 200.
    EXPECT_GE(std::chrono::steady_clock::now() - connected, 150ms);
  }
  sim_->SetGreeting(std::nullopt);
  auto stream = Dial();
  // Two rounds, the delayed one and this make 4. The running total is used because it reaches 4
  // only when this connection is in, whereas an earlier one may still count as open.
  ASSERT_TRUE(testsupport::Eventually([&] { return sim_->Accepted() == 4; }));
  ASSERT_TRUE(sim_->PushRaw(GatewaySim::Framed("after")).ok());
  EXPECT_EQ(ReadFrame(*stream), "after");
}

}  // namespace
}  // namespace brim::gatewaysim
