// The edge observation that runs on every local pointer move while edges are armed: one motion
// off every edge with a live session, one at an edge with none, and the crossing test itself
// over a side of two segments. Allocations per call are counted.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <cstdlib>
#include <new>

#include "input/capture_runtime.hpp"
#include "input/injector.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "sharing/state.hpp"
#include "topology/display_cache.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

// The replaced global allocation functions count every allocation of the process; they pair
// malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using sharing::EdgeDirection;

// A transport with one live session that is never found for a device.
class QuietTransport final : public sharing::SharingTransport {
 public:
  explicit QuietTransport(bool live) : live_(live) {}
  bool has_active_sessions() const override { return live_; }
  std::optional<transport::TransportSessionView> authenticated_session(
      const std::string&) const override {
    return std::nullopt;
  }
  std::optional<transport::TransportSessionView> authenticated_session_for_device(
      std::string_view) const override {
    return std::nullopt;
  }
  bool supports_pointer_edge_handoff(const std::string&) const override { return true; }
  std::shared_ptr<sharing::RoutePointer> pointer_sender(const std::string&) const override {
    return nullptr;
  }
  std::optional<std::pair<EdgeDirection, double>> take_return_edge(
      const std::string&) const override {
    return std::nullopt;
  }
  bool holds_input_lease(const std::string&, std::uint64_t) const override { return false; }
  asio::awaitable<std::expected<void, std::string>> begin_pointer_edge_handoff(std::string,
                                                                               std::uint64_t,
                                                                               EdgeDirection,
                                                                               double) override {
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<void, std::string>> cancel_pointer_edge_handoff(
      std::string, std::uint64_t) override {
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<void, std::string>> send_reliable_input(
      std::string, std::uint64_t, protocol::InputEvent) override {
    co_return std::expected<void, std::string>{};
  }

 private:
  bool live_;
};

// Two displays, the right one lower: every side has two exposed segments.
struct Rig {
  explicit Rig(bool live) {
    world->set_displays({platform::SimDisplay{1, {0, 0, 1920, 1080}, 1920, 1080},
                         platform::SimDisplay{2, {1920, 500, 1920, 1080}, 1920, 1080}});
    service.emplace(sharing::SharingService::start(sharing::SharingDeps{
        std::make_shared<QuietTransport>(live), std::make_shared<util::NullEventSink>(), capture,
        injector, displays, io.get_executor(), &util::SystemClock::instance(), false}));
    auto& shared = *service->shared();
    auto geometry = sharing::build_layout_geometry(*displays);
    if (!geometry) std::abort();
    shared.layout_.layout = sharing::EdgeLayout{1,
                                                {{"dev-a", EdgeDirection::Left, 0},
                                                 {"dev-b", EdgeDirection::Left, 1},
                                                 {"dev-c", EdgeDirection::Right, 0},
                                                 {"dev-d", EdgeDirection::Right, 1},
                                                 {"dev-e", EdgeDirection::Top, 0},
                                                 {"dev-f", EdgeDirection::Top, 1},
                                                 {"dev-g", EdgeDirection::Bottom, 0},
                                                 {"dev-h", EdgeDirection::Bottom, 1}}};
    shared.layout_.rects = geometry->rects;
    shared.layout_.segments.assign(geometry->sides.begin(), geometry->sides.end());
    forwarder = service->forwarder();
  }
  asio::io_context io;
  std::shared_ptr<platform::SimWorld> world = platform::SimWorld::create();
  std::shared_ptr<platform::SimDesktop> desktop = std::make_shared<platform::SimDesktop>(world);
  std::shared_ptr<topology::DisplayCache> displays =
      std::make_shared<topology::DisplayCache>(desktop);
  std::shared_ptr<input::MacOsInjector> injector =
      std::make_shared<input::MacOsInjector>(desktop, displays);
  std::shared_ptr<input::CaptureRuntime> capture =
      std::make_shared<input::CaptureRuntime>(desktop, injector);
  std::optional<sharing::SharingService> service;
  std::shared_ptr<input::CaptureForwarder> forwarder;
};

void report_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs/call"] =
      benchmark::Counter(double(allocations.load() - before) / double(state.iterations()));
}

void BM_ObservePointerOffAnEdge(benchmark::State& state) {
  Rig rig(true);
  rig.world->set_cursor({900, 400});
  const auto before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(rig.forwarder->observe_pointer(0, 0, 3, 1));
  report_allocations(state, before);
}
BENCHMARK(BM_ObservePointerOffAnEdge);

void BM_ObservePointerAtAnEdgeWithoutASession(benchmark::State& state) {
  Rig rig(false);
  rig.world->set_cursor({3839, 900});
  const auto before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(rig.forwarder->observe_pointer(0, 0, 5, 0));
  report_allocations(state, before);
}
BENCHMARK(BM_ObservePointerAtAnEdgeWithoutASession);

void BM_CrossingRatioTwoSegments(benchmark::State& state) {
  Rig rig(true);
  const auto& right = rig.service->shared()->layout_.segments[1].segments;
  const auto before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sharing::crossing_ratio(right, 3839, 900, 5, 0, 6.0));
  }
  report_allocations(state, before);
}
BENCHMARK(BM_CrossingRatioTwoSegments);

}  // namespace

BENCHMARK_MAIN();
