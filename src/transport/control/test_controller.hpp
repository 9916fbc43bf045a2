#pragma once
// A controlling side over an in-memory link for tests: its channel, its inbound loop on the
// link's return direction, and the peer's end of both directions for the test to answer.

#include <memory>
#include <optional>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_group.hpp"
#include "platform/runtime/test_support.hpp"
#include "transport/control/channel.hpp"
#include "transport/control/codec.hpp"
#include "transport/control/frame_reader.hpp"
#include "transport/control/inbound.hpp"
#include "transport/control/test_streams.hpp"
#include "transport/control/test_support.hpp"
#include "transport/metrics/metrics.hpp"
#include "util/clock.hpp"

namespace control::testing {

struct MemoryController {
  runtime::Runtime rt{2, 1};
  util::FakeClock clock;
  std::shared_ptr<MemoryLink> link = std::make_shared<MemoryLink>();
  ChannelContext context{&rt, std::make_shared<InputOwner>(), std::make_shared<RecordingInput>(),
                         nullptr, &clock};
  std::shared_ptr<transport::SessionMetrics> metrics =
      std::make_shared<transport::SessionMetrics>();
  std::shared_ptr<ControlChannel> channel =
      ControlChannel::create(std::make_unique<MemorySendStream>(link->a_to_b), metrics, context);
  MemoryRecvStream peer_in{link->a_to_b};
  runtime::TaskGroup group{rt.executor()};

  /// `caps`: what the inbound loop accepts; none: what the negotiated version allows.
  explicit MemoryController(bool negotiate = true,
                            std::optional<InboundCapabilities> caps = std::nullopt) {
    if (negotiate) {
      EXPECT_TRUE(channel->set_negotiated(LOCAL_PROTOCOL_VERSION));
    }
    group.spawn(loop(caps));
  }
  ~MemoryController() {
    group.abort();
    group.wait_blocking();
  }
  MemoryController(const MemoryController&) = delete;
  MemoryController& operator=(const MemoryController&) = delete;

  /// The peer sends `m` to the controlling side.
  void send(const ControlMessage& m) {
    runtime::testing::run(rt, link->b_to_a->write_all(encode_frame(m).value()));
  }
  /// The next frame the controlling side sent.
  ControlMessage read() { return runtime::testing::run(rt, read_control_frame(peer_in)).value(); }

 private:
  asio::awaitable<void> loop(std::optional<InboundCapabilities> caps) {
    MemoryRecvStream recv(link->b_to_a);
    (void)co_await handle_control_frames(recv, channel,
                                         caps ? *caps : InboundCapabilities::of(*channel));
  }
};

}  // namespace control::testing
