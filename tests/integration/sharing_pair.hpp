#pragma once
// Two instances of the program's input path in one process, joined over loopback QUIC: A on
// 127.0.0.2 and B on 127.0.0.3, each with a simulated 1920x1080 desktop, its own transport,
// capture on the simulated tap and sharing wired to the transport as the program wires it.
// Sharing runs on a fake clock with its forwarder and watcher stepped by the test, or on the
// real clock with its own background tasks.

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/sharing_link.hpp"
#include "input/capture_service.hpp"
#include "input/injector.hpp"
#include "input/remote_input.hpp"
#include "input/sim_held.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "protocol/injector.hpp"
#include "sharing/state.hpp"
#include "topology/display_cache.hpp"
#include "topology/topology.hpp"
#include "transport/test_support.hpp"
#include "transport/transport.hpp"

namespace sharing_pair {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two instances with real tasks on a loaded machine: a longer default wait than the transport's.
inline bool wait_until(const std::function<bool()>& done, Clock::duration limit = 20s) {
  return transport::testing_support::wait_until(done, limit);
}

// Mac virtual key codes and flags the tests type with.
namespace key {
inline constexpr std::uint16_t A = 0, S = 1, D = 2, F = 3, ESCAPE = 53, SHIFT = 56;
}

/// The program's link to the transport with a test's step run inside the handoff wait, after
/// the peer answered and before the entry sees the answer.
class HookedLink final : public sharing::SharingTransport {
 public:
  explicit HookedLink(transport::TransportService transport) : link_(std::move(transport)) {}
  std::function<void()> during_handoff;

  bool has_active_sessions() const override { return link_.has_active_sessions(); }
  std::optional<transport::TransportSessionView> authenticated_session(
      const std::string& id) const override {
    return link_.authenticated_session(id);
  }
  std::optional<transport::TransportSessionView> authenticated_session_for_device(
      std::string_view device_id) const override {
    return link_.authenticated_session_for_device(device_id);
  }
  bool supports_pointer_edge_handoff(const std::string& id) const override {
    return link_.supports_pointer_edge_handoff(id);
  }
  std::shared_ptr<sharing::RoutePointer> pointer_sender(const std::string& id) const override {
    return link_.pointer_sender(id);
  }
  std::optional<std::pair<protocol::EdgeDirection, double>> take_return_edge(
      const std::string& id) const override {
    return link_.take_return_edge(id);
  }
  bool holds_input_lease(const std::string& id, std::uint64_t epoch) const override {
    return link_.holds_input_lease(id, epoch);
  }
  asio::awaitable<std::expected<void, std::string>> begin_pointer_edge_handoff(
      std::string id, std::uint64_t epoch, protocol::EdgeDirection edge, double ratio) override {
    auto answer = co_await link_.begin_pointer_edge_handoff(std::move(id), epoch, edge, ratio);
    if (auto step = std::exchange(during_handoff, nullptr)) step();
    co_return answer;
  }
  asio::awaitable<std::expected<void, std::string>> cancel_pointer_edge_handoff(
      std::string id, std::uint64_t epoch) override {
    co_return co_await link_.cancel_pointer_edge_handoff(std::move(id), epoch);
  }
  asio::awaitable<std::expected<void, std::string>> send_reliable_input(
      std::string id, std::uint64_t epoch, protocol::InputEvent event) override {
    co_return co_await link_.send_reliable_input(std::move(id), epoch, std::move(event));
  }

 private:
  app::SharingTransportLink link_;
};

/// One instance: a desktop, its injector, transport, capture and sharing.
struct Desk {
  transport::testing_support::Device device;
  std::shared_ptr<platform::SimWorld> world = platform::SimWorld::create();
  std::shared_ptr<platform::SimDesktop> desktop = std::make_shared<platform::SimDesktop>(world);
  std::shared_ptr<topology::DisplayCache> displays =
      std::make_shared<topology::DisplayCache>(desktop);
  std::shared_ptr<input::MacOsInjector> injector =
      std::make_shared<input::MacOsInjector>(desktop, displays);
  util::RecordingEventSink transport_events;
  transport::testing_support::LogLines transport_log;
  std::shared_ptr<util::RecordingEventSink> events = std::make_shared<util::RecordingEventSink>();
  std::optional<transport::TransportService> transport;
  std::shared_ptr<HookedLink> link;
  std::shared_ptr<input::CaptureService> capture;
  std::shared_ptr<sharing::SharingService> sharing;

  Desk() {
    world->set_displays({platform::SimDisplay{1, {0, 0, 1920, 1080}, 1920, 1080, 0, {}}});
    world->set_cursor({960, 540});
    injector->swap_authorized(true);
  }

  sharing::SharingShared& shared() const { return *sharing->shared(); }
  sharing::SharingStatus status() const { return sharing->status(); }
  /// What this desktop's injector still holds down.
  input::testing::SimHeld held() const { return input::testing::held_after(world->posts()); }
  std::optional<std::string> authenticated() const {
    for (const auto& v : transport->status().sessions)
      if (v.state == transport::TransportSessionState::authenticated) return v.session_id;
    return std::nullopt;
  }
  std::string address() const {
    return transport::format_socket_address(
        transport->shared()->endpoint()->endpoint.local_endpoint());
  }
};

class SharingPair : public ::testing::Test {
 public:
  /// `stepped`: sharing on the fake clock, its forwarder and watcher driven by the test.
  explicit SharingPair(bool stepped = true) : rt_(3, 1), stepped_(stepped) {
    a_.device.trust(b_.device);
    b_.device.trust(a_.device);
    // Both instances report that they can capture and inject (one process, one flag each).
    protocol::set_capture_ready(true);
    protocol::set_injection_ready(true);
    start(a_, "127.0.0.2");
    start(b_, "127.0.0.3");
  }
  ~SharingPair() override {
    for (Desk* d : {&a_, &b_}) {
      (void)d->capture->stop();
      d->sharing.reset();
    }
    for (Desk* d : {&a_, &b_}) {
      d->transport->shutdown();
      d->transport->wait_stopped();
    }
    rt_.shutdown();
    protocol::set_capture_ready(false);
    protocol::set_injection_ready(false);
  }

  void start(Desk& d, const char* ip) {
    control::ChannelContext context;
    context.runtime = &rt_;
    context.owner = std::make_shared<control::InputOwner>();
    context.input = input::make_remote_input(d.injector);
    d.transport.emplace(transport::TransportService::start(
        {d.transport_events, util::SystemClock::instance(), *d.device.identity, d.device.store,
         nullptr, [&d](std::string_view line) { d.transport_log.add(line); }},
        rt_.executor(), {asio::ip::make_address(ip), 0}, std::move(context)));
    d.capture = std::make_shared<input::CaptureService>(
        input::CaptureDeps{d.desktop, d.injector, d.displays, &util::SystemClock::instance()});
    d.link = std::make_shared<HookedLink>(*d.transport);
    sharing::SharingDeps deps{d.link,     d.events,   d.capture->runtime(),
                              d.injector, d.displays, rt_.executor()};
    if (stepped_) {
      deps.clock = &clock_;
      deps.background_tasks = false;
    }
    d.sharing =
        std::make_shared<sharing::SharingService>(sharing::SharingService::start(std::move(deps)));
    ASSERT_TRUE(d.capture->set_forwarder(d.sharing->forwarder()));
  }

  template <class T>
  T run(asio::awaitable<T> body, Clock::duration limit = 30s) {
    auto fut = asio::co_spawn(asio::make_strand(rt_.executor()), std::move(body), asio::use_future);
    EXPECT_EQ(fut.wait_for(limit), std::future_status::ready) << "test coroutine timed out";
    return fut.get();
  }

  /// A dials B and both see the session authenticated; returns A's session id.
  std::string connect() {
    EXPECT_TRUE(a_.transport->connect("disc-b", b_.address()));
    EXPECT_TRUE(wait_until([&] { return a_.authenticated() && b_.authenticated(); }));
    return a_.authenticated().value_or("");
  }

  /// Capture running on A and B placed on A's right side in slot 1 of two.
  void place_b_in_second_right_slot() {
    auto started = a_.capture->start();
    ASSERT_TRUE(started) << started.error();
    sharing::EdgeLayout layout{
        next_revision_++,
        {{"mq-00000000000000000000000000000000", sharing::EdgeDirection::Right, 0},
         {b_.device.device_id, sharing::EdgeDirection::Right, 1}}};
    auto displays = topology::current_topology(*a_.displays);
    ASSERT_TRUE(displays) << displays.error();
    auto applied = run(a_.sharing->configure_layout(std::move(layout), std::move(*displays)));
    ASSERT_TRUE(applied) << applied.error();
    ASSERT_TRUE(applied->edge_armed);
  }

  /// Pushes A's pointer out through its right edge at height `y` and waits until B has it.
  void cross_right(double y) {
    a_.world->set_cursor({1914, y});
    a_.world->push_move(5, 0);
    ASSERT_TRUE(wait_until([&] {
      const auto phase = a_.status().phase;
      return phase == sharing::SharingPhase::remote ||
             (phase == sharing::SharingPhase::local && a_.status().last_error);
    })) << a_.status().to_json().dump();
    ASSERT_EQ(a_.status().phase, sharing::SharingPhase::remote) << a_.status().to_json().dump();
    entered_at_ = Clock::now();
  }

  /// Hands what A's capture queued to the reliable forwarder until `done` holds.
  bool forward_until(const std::function<bool()>& done, Clock::duration limit = 20s) {
    return wait_until(
        [&] {
          if (stepped_) (void)run(a_.sharing->reliable_forwarder()->drain());
          return done();
        },
        limit);
  }

  /// One pass of A's leave-remote watcher (stepped), until `done` holds.
  bool watch_until(const std::function<bool()>& done, Clock::duration limit = 20s) {
    return wait_until(
        [&] {
          if (stepped_) a_.shared().watch_tick();
          return done();
        },
        limit);
  }

  /// A route that ends leaves A local with nothing routed.
  bool local_again() const {
    const auto s = a_.status();
    return s.phase == sharing::SharingPhase::local && !s.session_id && !s.active &&
           !a_.shared().busy_.load() && !a_.capture->runtime()->remote_control.load();
  }

  /// Shift goes down or up on A's keyboard: the key state first, then the flags event. The
  /// tap reads the key state when it converts the event, so the next change waits for that.
  void shift(bool down) {
    const auto seen = a_.world->verdicts().size();
    a_.world->set_key_down(key::SHIFT, down);
    a_.world->push_flags_changed(key::SHIFT, down ? platform::event_flag::SHIFT : 0);
    ASSERT_TRUE(a_.world->wait_for_verdicts(seen + 1, std::chrono::milliseconds(10'000)));
  }

  /// Holds Shift, A and the left button on A's tap and waits until B's desktop holds them.
  void hold_three() {
    shift(true);
    a_.world->push_key(key::A, true);
    a_.world->push(button(platform::event_type::LEFT_MOUSE_DOWN));
    ASSERT_TRUE(forward_until([&] { return b_.held().count() == 3; }))
        << b_.held().count() << " held on B";
  }

  static platform::PlatformEvent button(std::uint32_t type) {
    platform::PlatformEvent e;
    e.type = type;
    e.set_integer_field(platform::field::BUTTON_NUMBER, 0);
    return e;
  }

  runtime::Runtime rt_;
  util::FakeClock clock_;
  bool stepped_;
  Desk a_, b_;
  std::uint64_t next_revision_ = 1;
  Clock::time_point entered_at_;
};

}  // namespace sharing_pair
