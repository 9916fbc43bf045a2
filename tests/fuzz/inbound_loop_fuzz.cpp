// libFuzzer target for the inbound control loop: after a good handshake the peer's stream
// carries the fuzzer's bytes. The first byte says how the pointer pacer answers handoffs
// (bit 0: it places the pointer, else it refuses). Whatever arrives, the loop must end
// cleanly, nothing may be injected unless a handoff succeeded, and once the session is over
// nothing is held and nobody owns input.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <thread>

#include "platform/runtime/task_group.hpp"
#include "platform/runtime/test_support.hpp"
#include "transport/control/handshake.hpp"
#include "transport/control/inbound.hpp"
#include "transport/control/test_streams.hpp"
#include "transport/control/test_support.hpp"

namespace {

using namespace std::chrono_literals;

class Pacer {
 public:
  Pacer(control::ControlChannel& channel, bool places) : channel_(channel), places_(places) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (auto command = channel_.take_handoff_command()) {
          command->completion.send(places_ ? control::TextResult{}
                                           : control::TextResult{std::unexpected("refused")});
        }
        std::this_thread::sleep_for(50us);
      }
    });
  }
  ~Pacer() {
    stop_ = true;
    thread_.join();
  }

 private:
  control::ControlChannel& channel_;
  bool places_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct World {
  runtime::Runtime rt{2, 1};
  std::shared_ptr<control::InputOwner> owner = std::make_shared<control::InputOwner>();
};

World& world() {
  static World* w = new World();  // lives until exit; its threads are never joined
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& w = world();
  // A fresh recorder each run: its record of calls grows with every run otherwise.
  auto input = std::make_shared<control::testing::RecordingInput>();
  control::ChannelContext context{&w.rt, w.owner, input, nullptr};
  const bool places = (data[0] & 1) != 0;
  std::span<const std::uint8_t> stream(data + 1, size - 1);

  auto link = std::make_shared<control::testing::MemoryLink>();
  control::testing::MemoryConnection ours(link, false), theirs(link, true);
  auto accepted = w.rt.spawn_joinable(
      control::handshake_responder(ours, std::make_shared<transport::SessionMetrics>(), context));
  auto peer = runtime::testing::run(
      w.rt,
      control::handshake_initiator(theirs, std::make_shared<transport::SessionMetrics>(), context));
  auto result = accepted.wait();
  if (!result || !peer) std::abort();  // the handshake itself is not under test
  auto channel = result->channel;
  channel->set_peer_platform(protocol::RuntimePlatform::Windows);
  {
    Pacer pacer(*channel, places);
    auto loop = w.rt.spawn_joinable(control::run_control_session(std::move(result->recv), channel));
    runtime::TaskGroup drain(w.rt.executor());
    drain.spawn([](std::unique_ptr<control::ControlRecvStream> recv) -> asio::awaitable<void> {
      std::array<std::uint8_t, 256> bytes{};
      while (co_await recv->read_exact(std::span(bytes).first(1))) {
      }
    }(std::move(peer->recv)));
    (void)runtime::testing::run(w.rt, link->a_to_b->write_all(stream));
    link->a_to_b->end();
    (void)loop.wait();
    link->b_to_a->end();
    drain.wait_blocking();
  }
  if (!places && !input->applied().empty()) std::abort();
  if (input->count("move") != 0) std::abort();  // pointer motion is not control's
  if (w.owner->holder()) std::abort();          // input given back
  return 0;
}
