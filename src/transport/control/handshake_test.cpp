#include "transport/control/handshake.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/test_support.hpp"
#include "protocol/injector.hpp"
#include "transport/control/frame_reader.hpp"
#include "transport/control/test_streams.hpp"
#include "transport/control/test_support.hpp"

namespace control {
namespace {

using M = ControlMessage;
using protocol::RuntimePlatform;
using runtime::testing::run;
using testing::MemoryConnection;
using testing::MemoryLink;
using testing::MemoryRecvStream;

const RuntimeSummary WINDOWS_PEER{RuntimePlatform::Windows, protocol::RuntimeArchitecture::X86_64,
                                  true, true};

struct Fixture {
  runtime::Runtime rt{2, 1};
  std::shared_ptr<MemoryLink> link = std::make_shared<MemoryLink>();
  ChannelContext context{&rt, std::make_shared<InputOwner>(),
                         std::make_shared<testing::RecordingInput>(), nullptr};
  MemoryConnection ours{link, true};
  // The scripted peer's ends of the stream: it reads what we sent and writes its answers.
  MemoryRecvStream peer_in{link->a_to_b};

  void peer_send(const M& message) {
    auto frame = encode_frame(message).value();
    run(rt, link->b_to_a->write_all(frame));
  }
  M peer_read() {
    auto frame = run(rt, read_control_frame(peer_in));
    EXPECT_TRUE(frame) << frame.error().display();
    return frame.value_or(M{M::FileQuery{}});
  }
  runtime::JoinHandle<ControlResult<HandshakeResult>> initiate() {
    return rt.spawn_joinable(
        handshake_initiator(ours, std::make_shared<transport::SessionMetrics>(), context));
  }
  runtime::JoinHandle<ControlResult<HandshakeResult>> respond() {
    return rt.spawn_joinable(
        handshake_responder(ours, std::make_shared<transport::SessionMetrics>(), context));
  }
};

TEST(Handshake, BothSidesAgreeAndExchangeSummaries) {
  runtime::Runtime rt{2, 1};
  auto link = std::make_shared<MemoryLink>();
  ChannelContext context{&rt, std::make_shared<InputOwner>(),
                         std::make_shared<testing::RecordingInput>(), nullptr};
  MemoryConnection a(link, true), b(link, false);
  protocol::set_capture_ready(true);
  auto responder = rt.spawn_joinable(
      handshake_responder(b, std::make_shared<transport::SessionMetrics>(), context, "mq-a"));
  auto initiator = run(
      rt, handshake_initiator(a, std::make_shared<transport::SessionMetrics>(), context, "mq-b"));
  auto answered = responder.wait();
  protocol::set_capture_ready(false);
  ASSERT_TRUE(initiator) << initiator.error().display();
  ASSERT_TRUE(answered) << answered.error().display();
  // Each channel names the device at its other end, which the session authenticated.
  EXPECT_EQ(initiator->channel->peer_device_id, "mq-b");
  EXPECT_EQ(answered->channel->peer_device_id, "mq-a");
  for (auto* side : {&*initiator, &*answered}) {
    EXPECT_EQ(side->negotiated, LOCAL_PROTOCOL_VERSION);
    EXPECT_EQ(side->channel->negotiated(), LOCAL_PROTOCOL_VERSION);
    EXPECT_EQ(side->peer_summary,
              (RuntimeSummary{RuntimePlatform::Macos, protocol::RuntimeArchitecture::X86_64, true,
                              false}));
    EXPECT_EQ(side->channel->peer_platform(), RuntimePlatform::Macos);
  }
}

TEST(Handshake, TheResponderNegotiatesFromTheHello) {
  struct Case {
    const char* name;
    ProtocolVersion hello;
    std::optional<ProtocolVersion> ack;  // none: refused
    const char* error;                   // the refusal's display text
  };
  const Case cases[] = {
      {"major 2",
       {2, 6, 0x1ff},
       std::nullopt,
       "ERR_TRANSPORT_CONTROL_FRAME: 协议 major 不兼容：本机 1，远端 2"},
      {"minor 9", {1, 9, 0x1ff}, ProtocolVersion{1, 6, 0x1ff}, ""},
      {"minor 3", {1, 3, 0x1ff}, ProtocolVersion{1, 3, 0x1ff}, ""},
      {"bits above 8", {1, 6, 0xfff}, ProtocolVersion{1, 6, 0x1ff}, ""},
      {"no summary", {1, 6, 0x7}, ProtocolVersion{1, 6, 0x7}, ""},
      {"no heartbeat",
       {1, 6, 0x1fb},
       std::nullopt,
       "ERR_TRANSPORT_CONTROL_FRAME: 远端缺少当前版本所需的传输能力"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto responder = f.respond();
    f.peer_send(M{M::Hello{c.hello}});
    if (!c.ack) {
      auto result = responder.wait();
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().display(), c.error) << c.name;
      continue;
    }
    EXPECT_EQ(f.peer_read(), (M{M::HelloAck{*c.ack}})) << c.name;
    const bool summary = (c.ack->capabilities >> cap::PEER_RUNTIME_SUMMARY & 1u) != 0;
    if (summary) {
      f.peer_send(M{M::RuntimeSummary{WINDOWS_PEER}});
      EXPECT_EQ(f.peer_read(), (M{M::RuntimeSummary{local_runtime_summary()}})) << c.name;
    }
    auto result = responder.wait();
    ASSERT_TRUE(result) << c.name << ": " << result.error().display();
    EXPECT_EQ(result->negotiated, *c.ack) << c.name;
    EXPECT_EQ(result->peer_summary.has_value(), summary) << c.name;
    EXPECT_EQ(result->channel->peer_platform(),
              summary ? RuntimePlatform::Windows : RuntimePlatform::Unset)
        << c.name;
  }
}

TEST(Handshake, TheInitiatorChecksTheHelloAck) {
  struct Case {
    const char* name;
    M answer;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"minor 7", M{M::HelloAck{{1, 7, 0x1ff}}},
       "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_NEGOTIATION_INVALID"},
      {"bit 9", M{M::HelloAck{{1, 6, 0x3ff}}},
       "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_NEGOTIATION_INVALID"},
      {"major 2", M{M::HelloAck{{2, 6, 0x1ff}}},
       "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_NEGOTIATION_INVALID"},
      {"no reliable input", M{M::HelloAck{{1, 6, 0x1fe}}},
       "ERR_TRANSPORT_CONTROL_FRAME: 远端缺少当前版本所需的传输能力"},
      {"a heartbeat first", M{M::Heartbeat{1}},
       "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_HELLO_ACK_MISSING"},
      {"minor 3 without a summary", M{M::HelloAck{{1, 3, 0x7}}}, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto initiator = f.initiate();
    EXPECT_EQ(f.peer_read(), (M{M::Hello{LOCAL_PROTOCOL_VERSION}})) << c.name;
    f.peer_send(c.answer);
    auto result = initiator.wait();
    if (*c.error != '\0') {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().display(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error().display();
    EXPECT_FALSE(result->peer_summary) << "no summary without bit 4";
    EXPECT_EQ(result->channel->peer_platform(), RuntimePlatform::Unset);
    EXPECT_EQ(result->negotiated, (ProtocolVersion{1, 3, 0x7}));
  }
}

TEST(Handshake, AHeartbeatWhereTheSummaryIsDueFailsBothSides) {
  {
    Fixture f;
    auto initiator = f.initiate();
    f.peer_read();
    f.peer_send(M{M::HelloAck{LOCAL_PROTOCOL_VERSION}});
    EXPECT_EQ(f.peer_read(), (M{M::RuntimeSummary{local_runtime_summary()}}));
    f.peer_send(M{M::Heartbeat{1}});
    EXPECT_EQ(initiator.wait().error(),
              ControlError::protocol("ERR_TRANSPORT_REMOTE_RUNTIME_MISSING"));
  }
  {
    Fixture f;
    auto responder = f.respond();
    f.peer_send(M{M::Heartbeat{1}});
    EXPECT_EQ(responder.wait().error(), ControlError::protocol("ERR_TRANSPORT_HELLO_MISSING"));
  }
  {
    Fixture f;
    auto responder = f.respond();
    f.peer_send(M{M::Hello{LOCAL_PROTOCOL_VERSION}});
    f.peer_read();
    f.peer_send(M{M::Heartbeat{1}});
    EXPECT_EQ(responder.wait().error(),
              ControlError::protocol("ERR_TRANSPORT_REMOTE_RUNTIME_MISSING"));
  }
}

TEST(Handshake, ASilentPeerIsCutByTheCallersLimit) {
  Fixture f;
  auto bounded =
      run(f.rt,
          runtime::with_timeout(
              handshake_initiator(f.ours, std::make_shared<transport::SessionMetrics>(), f.context),
              std::chrono::milliseconds(200)));
  EXPECT_FALSE(bounded) << "the handshake gives way to its caller's limit";
  EXPECT_EQ(f.peer_read(), (M{M::Hello{LOCAL_PROTOCOL_VERSION}}));
}

}  // namespace
}  // namespace control
