// The identity exchange and the service's endpoint over real loopback QUIC.

#include <asio/experimental/awaitable_operators.hpp>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/quic/testing.hpp"
#include "transport/auth_stream.hpp"
#include "transport/test_support.hpp"
#include "transport/transport.hpp"

namespace transport {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using quic::Connection;
using testing_support::Device;
using testing_support::NoHooks;

// gtest's ASSERT_* return from the function, which a coroutine cannot do.
#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

asio::ip::udp::endpoint at(const char* ip, std::uint16_t port = 0) {
  return {asio::ip::make_address(ip), port};
}

struct Linked {
  Connection client, server;
};

awaitable<quic::Result<Connection>> finish_accept(awaitable<quic::Result<quic::Incoming>> next) {
  auto in = co_await std::move(next);
  if (!in) co_return std::unexpected(in.error());
  auto c = in->accept();
  if (!c) co_return c;
  if (auto h = co_await c->handshake(); !h) co_return std::unexpected(h.error());
  co_return c;
}

// The endpoint takes attempts from the accept() call on, before the connect that follows.
awaitable<quic::Result<Connection>> accept_one(quic::Endpoint ep) {
  return finish_accept(ep.accept());
}

awaitable<quic::Result<Connection>> connect(quic::Endpoint from, asio::ip::udp::endpoint to) {
  auto c = from.connect(to, TRANSPORT_SERVER_NAME);
  if (!c) co_return c;
  if (auto h = co_await c->handshake(); !h) co_return std::unexpected(h.error());
  co_return c;
}

awaitable<Linked> link(quic::Endpoint client, quic::Endpoint server) {
  auto [c, s] = co_await (connect(client, server.local_endpoint()) && accept_one(server));
  EXPECT_TRUE(c) << quic::describe(c.error());
  EXPECT_TRUE(s) << quic::describe(s.error());
  co_return Linked{c.value_or(Connection()), s.value_or(Connection())};
}

// Two worker threads run one io_context per test; the test body is one coroutine.
class OverQuic : public ::testing::Test {
 protected:
  OverQuic() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    a_.trust(b_);
    b_.trust(a_);
  }
  ~OverQuic() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  quic::Endpoint bind(const char* ip) {
    auto bundle = create_endpoint(io_.get_executor(), at(ip));
    EXPECT_TRUE(bundle) << bundle.error();
    return bundle ? bundle->endpoint : quic::Endpoint();
  }

  void run(std::function<awaitable<void>()> body, std::chrono::seconds limit = 30s) {
    auto fut = asio::co_spawn(io_, body(), asio::use_future);
    ASSERT_EQ(fut.wait_for(limit), std::future_status::ready) << "test coroutine timed out";
    fut.get();
  }

  using Outcome =
      std::pair<AuthResult<pairing::TrustedIdentity>, AuthResult<pairing::TrustedIdentity>>;
  /// Both sides of one exchange at once: (initiator's result, responder's result).
  static awaitable<Outcome> exchange(Linked l, const Device& client, const Device& server) {
    auto [c, s] = co_await (authenticate_outgoing(l.client, *client.identity, *client.store) &&
                            authenticate_incoming(l.server, *server.identity, *server.store));
    co_return Outcome{std::move(c), std::move(s)};
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  Device a_, b_, stranger_;
};

std::string text_of(const AuthResult<pairing::TrustedIdentity>& r) {
  return r ? "ok " + r->device_id : r.error().display();
}

TEST_F(OverQuic, BothWaysWithEqualBindings) {
  auto ea = bind("127.0.0.2"), eb = bind("127.0.0.3");
  run([&]() -> awaitable<void> {
    auto ab = co_await link(ea, eb);
    auto ba = co_await link(eb, ea);
    CO_ASSERT(ab.client && ab.server && ba.client && ba.server);
    auto [ab_client, ab_server] = co_await exchange(ab, a_, b_);
    EXPECT_EQ(text_of(ab_client), "ok " + b_.device_id);
    EXPECT_EQ(text_of(ab_server), "ok " + a_.device_id);
    auto [ba_client, ba_server] = co_await exchange(ba, b_, a_);
    EXPECT_EQ(text_of(ba_client), "ok " + a_.device_id);
    EXPECT_EQ(text_of(ba_server), "ok " + b_.device_id);

    std::vector<ChannelBinding> bindings;
    for (auto* c : {&ab.client, &ab.server, &ba.client, &ba.server}) {
      auto b = co_await export_channel_binding(*c);
      CO_ASSERT(b);
      bindings.push_back(*b);
    }
    EXPECT_EQ(bindings[0], bindings[1]);
    EXPECT_EQ(bindings[2], bindings[3]);
    EXPECT_NE(bindings[0], bindings[2]);
  });
}

TEST_F(OverQuic, ResponderRefusesBadFramesAndAnswersNothing) {
  auto ea = bind("127.0.0.2"), eb = bind("127.0.0.3");
  using Bytes = std::vector<std::uint8_t>;
  // Builds what the raw initiator sends, from its connection's binding and an older binding.
  using Make = std::function<Bytes(const ChannelBinding& now, const ChannelBinding& earlier)>;
  auto proof = [this](const Device& d, const ChannelBinding& b, AuthRole role) {
    return *build_identity_proof(*d.identity, b, role);
  };
  auto frame = [](const IdentityProof& p) { return *encode_auth_frame(p); };
  struct Case {
    const char* name;
    Make make;
    std::string expected;  // the responder's result
  };
  const std::string P = "ERR_TRANSPORT_AUTH_PROTOCOL: ";
  std::vector<Case> cases = {
      {"announces 0 bytes",
       [](auto&, auto&) {
         return Bytes{0, 0, 0, 0};
       },
       P + "ERR_TRANSPORT_AUTH_FRAME_LENGTH"},
      // No body follows and the stream stays open: reading any body byte would hang.
      {"announces 1025 bytes",
       [](auto&, auto&) {
         return Bytes{0, 0, 4, 1};
       },
       P + "ERR_TRANSPORT_AUTH_FRAME_LENGTH"},
      {"a 1024-byte body",
       [&](auto& now, auto&) {
         auto body = util::dump_lossy(identity_proof_json(proof(a_, now, AuthRole::initiator)));
         body.resize(1024, ' ');
         Bytes out(4 + body.size(), 0);
         out[2] = 4;
         std::copy(body.begin(), body.end(), out.begin() + 4);
         return out;
       },
       "ok " + a_.device_id},
      {"version 2",
       [&](auto& now, auto&) {
         auto p = proof(a_, now, AuthRole::initiator);
         p.version = 2;
         return frame(p);
       },
       P + "ERR_TRANSPORT_AUTH_VERSION: 2"},
      {"role mismatch",
       [&](auto& now, auto&) { return frame(proof(a_, now, AuthRole::responder)); },
       P + "ERR_TRANSPORT_AUTH_ROLE_MISMATCH"},
      {"wrong lengths, earliest wins",
       [&](auto& now, auto&) {
         auto p = proof(a_, now, AuthRole::initiator);
         p.public_key.pop_back();
         p.signature.pop_back();
         return frame(p);
       },
       P + "ERR_TRANSPORT_AUTH_PUBKEY_LENGTH"},
      {"replayed from another connection",
       [&](auto&, auto& earlier) { return frame(proof(a_, earlier, AuthRole::initiator)); },
       P + "ERR_TRANSPORT_AUTH_SIG_INVALID"},
      {"untrusted key",
       [&](auto& now, auto&) { return frame(proof(stranger_, now, AuthRole::initiator)); },
       "ERR_TRANSPORT_UNTRUSTED_DEVICE"},
  };
  run([&]() -> awaitable<void> {
    auto first = co_await link(ea, eb);
    auto earlier = co_await export_channel_binding(first.client);
    CO_ASSERT(earlier);
    for (const auto& c : cases) {
      auto l = co_await link(ea, eb);
      CO_ASSERT(l.client && l.server);
      auto now = co_await export_channel_binding(l.client);
      CO_ASSERT(now);
      auto stream = co_await l.client.open_bidi();
      CO_ASSERT(stream);
      CO_ASSERT(co_await stream->send.write_all(c.make(*now, *earlier)));
      auto result = co_await authenticate_incoming(l.server, *b_.identity, *b_.store);
      EXPECT_EQ(text_of(result), c.expected) << c.name;
      auto answer = co_await stream->recv.read_to_end(4096);
      CO_ASSERT(answer);
      EXPECT_EQ(answer->empty(), !result) << c.name;
    }
  });
}

TEST_F(OverQuic, SelfConnectionAndUntrustedResponder) {
  auto ea = bind("127.0.0.2"), eb = bind("127.0.0.3");
  stranger_.trust(a_);
  run([&]() -> awaitable<void> {
    // An endpoint that connects to its own address: the same device key on both ends.
    auto self = co_await exchange(co_await link(ea, ea), a_, a_);
    EXPECT_EQ(text_of(self.second), "ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_SELF_CONNECTION");
    EXPECT_FALSE(self.first);
    // The responder trusts us and answers, but we do not trust it.
    auto untrusted = co_await exchange(co_await link(ea, eb), a_, stranger_);
    EXPECT_EQ(text_of(untrusted.second), "ok " + a_.device_id);
    EXPECT_EQ(text_of(untrusted.first), "ERR_TRANSPORT_UNTRUSTED_DEVICE");
  });
}

TEST_F(OverQuic, OtherProtocolsDoNotConnect) {
  auto ours = bind("127.0.0.3");
  auto settings = transport_settings();
  settings.alpn = {"marlune-transfer/1"};
  settings.idle_timeout = settings.handshake_timeout = 1s;  // the refusal comes as a timeout
  auto other = quic::Endpoint::bind(io_.get_executor(), at("127.0.0.2"), settings,
                                    *quic::generate_self_signed("marlune.local"));
  ASSERT_TRUE(other);
  run([&]() -> awaitable<void> {
    auto c = other->connect(ours.local_endpoint(), TRANSPORT_SERVER_NAME);
    CO_ASSERT(c);
    auto h = co_await c->handshake();
    EXPECT_FALSE(h);
  });
}

TEST_F(OverQuic, ServerCertificatesAreNotJudgedButTheirSignaturesAre) {
  auto ours = bind("127.0.0.2");
  auto past = std::chrono::system_clock::now() - 48h;
  struct Case {
    const char* name;
    quic::Certificate certificate;
    bool forged_signature;
    bool connects;
  };
  std::vector<Case> cases = {
      {"expired, other name", *quic::generate_self_signed("other.example", past, past + 1h), false,
       true},
      {"forged handshake signature", *quic::generate_self_signed("marlune.local"), true, false},
  };
  // The forged case pairs the certificate with another key.
  cases[1].certificate.private_key = quic::generate_self_signed("marlune.local")->private_key;
  for (auto& c : cases) {
    auto settings = transport_settings();
    settings.idle_timeout = settings.handshake_timeout = 2s;
    auto server = quic::bind_for_testing(io_.get_executor(), at("127.0.0.3"), settings,
                                         c.certificate, c.forged_signature);
    ASSERT_TRUE(server) << quic::describe(server.error());
    run([&]() -> awaitable<void> {
      // The served side is held until both handshakes ended: dropped at once, its close could
      // reach the client before the client's own handshake completed.
      auto [conn, served] =
          co_await (connect(ours, server->local_endpoint()) && accept_one(*server));
      EXPECT_EQ(conn.has_value(), c.connects)
          << c.name << ": " << (conn ? std::string() : quic::describe(conn.error()));
    });
  }
}

TEST_F(OverQuic, FailedSessionClosesItsConnection) {
  auto ea = bind("127.0.0.2"), eb = bind("127.0.0.3");
  util::FakeClock clock;
  util::NullEventSink events;
  TransportShared shared({events, clock, *b_.identity, b_.store, std::make_shared<NoHooks>(),
                          [](std::string_view) {}});
  run([&]() -> awaitable<void> {
    auto l = co_await link(ea, eb);
    CO_ASSERT(l.server);
    auto id = shared.create_session(TransportDirection::incoming, l.server.remote_endpoint());
    CO_ASSERT(id);
    EXPECT_EQ(shared.status().sessions[0].remote_address,
              format_socket_address(ea.local_endpoint()));
    ActiveSession live{std::make_shared<QuicLiveConnection>(l.server), nullptr, nullptr,
                       std::make_shared<SessionMetrics>()};
    shared.mark_authenticated(*id, "g", {a_.device_id, "A", "AA", a_.key}, {1, 0, 0}, std::nullopt,
                              live);
    EXPECT_TRUE(shared.has_authenticated_peer_at(asio::ip::make_address("127.0.0.2")));
    shared.fail_session(*id, "ERR_X");
    auto why = co_await l.client.closed();
    EXPECT_EQ(why.kind, quic::ErrorKind::peer_closed);
    EXPECT_EQ(why.code, 2u);
    EXPECT_EQ(why.reason, "session failed");
    EXPECT_GT(shared.status().sessions[0].metrics->rtt_micros, 0u);
  });
}

class Service : public OverQuic {
 protected:
  TransportService start(const Device& d, bool with_store, asio::ip::udp::endpoint bind) {
    return TransportService::start(
        {events_, clock_, *d.identity, with_store ? d.store : nullptr, std::make_shared<NoHooks>(),
         [this](std::string_view l) { logs_.emplace_back(l); }},
        io_.get_executor(), bind);
  }
  util::FakeClock clock_;
  util::RecordingEventSink events_;
  std::vector<std::string> logs_;
};

TEST_F(Service, WithoutTrustStoreNothingIsBound) {
  auto service = start(a_, false, at("127.0.0.2"));
  EXPECT_EQ(
      logs_,
      (std::vector<std::string>{"event=service_start udp_port=24816 trust_store_ready=false"}));
  EXPECT_EQ(util::dump_lossy(service.status().to_json()),
            "{\"endpointReady\":false,\"endpointError\":\"ERR_TRUSTED_STORE_UNAVAILABLE\","
            "\"udpPort\":24816,\"sessions\":[]}");
  service.shutdown();
  service.wait_stopped();
}

TEST_F(Service, TakenPortShowsTheBindError) {
  asio::ip::udp::socket holder(io_, at("127.0.0.2"));
  auto port = holder.local_endpoint().port();
  auto service = start(a_, true, at("127.0.0.2", port));
  auto expected =
      fmt::format("无法监听 UDP 127.0.0.2:{}：Address already in use (os error 98)", port);
  auto status = service.status();
  EXPECT_FALSE(status.endpoint_ready);
  EXPECT_EQ(status.endpoint_error, expected);
  EXPECT_EQ(logs_.back(), "event=endpoint_bind_failed error=" + expected);
  ASSERT_EQ(events_.named("transport-status-changed").size(), 1u);
  EXPECT_EQ(events_.named("transport-status-changed")[0]["endpointError"], expected);
  service.shutdown();
  service.wait_stopped();
}

TEST(TransportEndpoint, EachFailedStepHasItsOwnText) {
  using quic::ErrorKind;
  using quic::SetupStep;
  struct Case {
    SetupStep step;
    ErrorKind kind;
    const char* reason;
    int os_error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {SetupStep::server_tls, ErrorKind::tls, "server certificate: refused", 0,
       "无法配置 QUIC TLS 服务端：TLS failure (code 0): server certificate: refused"},
      {SetupStep::server_crypto, ErrorKind::tls, "priorities: refused", 0,
       "QUIC TLS 服务端配置无效：TLS failure (code 0): priorities: refused"},
      {SetupStep::client_crypto, ErrorKind::tls, "client credentials: refused", 0,
       "QUIC TLS 客户端配置无效：TLS failure (code 0): client credentials: refused"},
      {SetupStep::socket, ErrorKind::system, "", EMFILE,
       "无法创建高吞吐 UDP Socket：Too many open files (os error 24)"},
      {SetupStep::bind, ErrorKind::system, "", EADDRINUSE,
       "无法监听 UDP 127.0.0.2:24816：Address already in use (os error 98)"},
      {SetupStep::none, ErrorKind::invalid_argument, "empty ALPN list", 0,
       "无法初始化 QUIC 极速端点：invalid argument: empty ALPN list"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const quic::Error error{c.kind, 0, c.reason,
                            std::error_code(c.os_error, std::system_category()), c.step};
    auto made = create_endpoint(
        io.get_executor(), at("127.0.0.2", 24816),
        [&](asio::any_io_executor, const asio::ip::udp::endpoint&, quic::Settings,
            quic::Certificate) -> quic::Result<quic::Endpoint> { return std::unexpected(error); });
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.text);
  }
}

TEST_F(Service, ShutdownClosesEveryConnection) {
  auto service = start(b_, true, at("127.0.0.3"));
  auto status = service.status();
  EXPECT_TRUE(status.endpoint_ready);
  EXPECT_FALSE(status.endpoint_error);
  auto bundle = service.shared()->endpoint();
  ASSERT_TRUE(bundle);
  EXPECT_EQ(logs_.back(), fmt::format("event=endpoint_ready udp_port={}", bundle->port));
  auto peer = bind("127.0.0.2");
  run([&]() -> awaitable<void> {
    // The service's own accept loop takes the connection.
    auto client = co_await connect(peer, bundle->endpoint.local_endpoint());
    CO_ASSERT(client);
    // Until the server has completed its side of the handshake, a close can only travel as a
    // transport error, without the application's code and reason.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 2000; ++i) {
      auto sessions = service.status().sessions;
      if (!sessions.empty() && sessions[0].state == TransportSessionState::authenticating) break;
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    service.shutdown();
    service.shutdown();
    auto why = co_await client->closed();
    EXPECT_EQ(why.kind, quic::ErrorKind::peer_closed);
    EXPECT_EQ(why.code, 0u);
    EXPECT_EQ(why.reason, "application shutdown");
  });
  EXPECT_TRUE(service.shared()->shutting_down());
  EXPECT_FALSE(service.status().endpoint_ready);
  service.wait_stopped();
}

}  // namespace
}  // namespace transport
