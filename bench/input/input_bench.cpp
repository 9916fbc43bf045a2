// Costs on the input path's hot spots: the tap callback for one motion event (remote control,
// forwarded on the tap thread) and one key event (local mode, queued for the drain), and one
// injected pointer move on the simulated desktop.
#include <benchmark/benchmark.h>

#include "input/capture_runtime.hpp"
#include "platform/sim/sim_desktop.hpp"

namespace {

namespace et = platform::event_type;
namespace fld = platform::field;

class NullForwarder final : public input::CaptureForwarder {
 public:
  std::expected<void, std::string> forward(const protocol::InputPayload&) override { return {}; }
  std::expected<void, std::string> forward_lock_state(protocol::LockState) override { return {}; }
  std::expected<void, std::string> forward_pointer(std::int32_t, std::int32_t) override {
    return {};
  }
  std::expected<void, std::string> observe_pointer(std::int32_t, std::int32_t, std::int32_t,
                                                   std::int32_t) override {
    return {};
  }
  std::expected<void, std::string> abort(const std::string&) override { return {}; }
};

struct Rig {
  std::shared_ptr<platform::SimWorld> world = platform::SimWorld::create();
  std::shared_ptr<platform::SimDesktop> desktop = std::make_shared<platform::SimDesktop>(world);
  std::shared_ptr<topology::DisplayCache> displays =
      std::make_shared<topology::DisplayCache>(desktop);
  std::shared_ptr<input::MacOsInjector> injector =
      std::make_shared<input::MacOsInjector>(desktop, displays);
  std::shared_ptr<input::CaptureRuntime> runtime =
      std::make_shared<input::CaptureRuntime>(desktop, injector);
  std::shared_ptr<input::PayloadQueue> queue =
      std::make_shared<input::PayloadQueue>(input::CAPTURE_QUEUE_CAPACITY);
  Rig() {
    runtime->set_queue(queue);
    runtime->set_forwarder(std::make_shared<NullForwarder>());
    injector->swap_authorized(true);
  }
};

void BM_CallbackMotionRemote(benchmark::State& state) {
  Rig rig;
  rig.runtime->set_tap_ready(true);
  rig.runtime->macos_set_remote_control(true);
  platform::PlatformEvent e;
  e.type = et::MOUSE_MOVED;
  e.set_integer_field(fld::DELTA_X, 3);
  e.set_integer_field(fld::DELTA_Y, -1);
  for (auto _ : state) benchmark::DoNotOptimize(rig.runtime->event_tap_callback(e));
}
BENCHMARK(BM_CallbackMotionRemote);

void BM_CallbackKeyLocal(benchmark::State& state) {
  Rig rig;
  platform::PlatformEvent e;
  e.type = et::KEY_DOWN;
  e.set_integer_field(fld::KEY_CODE, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.runtime->event_tap_callback(e));
    if (rig.queue->size() >= input::CAPTURE_QUEUE_CAPACITY - 1) {
      state.PauseTiming();  // a fresh queue stands in for the drain, so none is ever dropped
      rig.queue = std::make_shared<input::PayloadQueue>(input::CAPTURE_QUEUE_CAPACITY);
      rig.runtime->set_queue(rig.queue);
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_CallbackKeyLocal);

void BM_InjectPointerMove(benchmark::State& state) {
  Rig rig;
  const protocol::InputPayload move{protocol::InputPayload::PointerMove{1, 0}};
  const protocol::InputPayload back{protocol::InputPayload::PointerMove{-1, 0}};
  bool forth = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.injector->inject(forth ? move : back));
    forth = !forth;
    if (state.iterations() % 4096 == 0) {
      state.PauseTiming();
      rig.world->clear_posts();  // the simulated post log would grow without bound
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_InjectPointerMove);

}  // namespace

BENCHMARK_MAIN();
