#pragma once
// A scripted transport and a fixture around the sharing service: a simulated desktop, a fake
// clock, and the route tasks run on the test thread's own io_context (run() serves them).

#include <gtest/gtest.h>

#include <unistd.h>
#include <asio.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "diagnostics/diagnostics.hpp"
#include "diagnostics/test_support.hpp"
#include "input/capture_runtime.hpp"
#include "input/capture_service.hpp"
#include "input/injector.hpp"
#include "permissions/permissions.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "sharing/state.hpp"
#include "topology/display_cache.hpp"
#include "topology/topology.hpp"

namespace sharing::testing {

/// The application log of this test process, in a folder of its own.
using diagnostics::testing::read_app_log;

/// Records what the route's pointer sender was given.
class RecordingPointer final : public RoutePointer {
 public:
  struct Motion {
    std::uint64_t epoch;
    std::int32_t dx, dy;
  };
  std::expected<void, std::string> accumulate(std::uint64_t epoch, std::int32_t dx,
                                              std::int32_t dy) override {
    std::lock_guard lock(mutex);
    if (failure) return std::unexpected(*failure);
    motions.push_back({epoch, dx, dy});
    return {};
  }
  std::mutex mutex;
  std::vector<Motion> motions;
  std::optional<std::string> failure;
};

/// The transport as a script: sessions, handoff and cancel answers, return reports, and a log
/// of every call that reaches the peer.
class FakeTransport final : public SharingTransport {
 public:
  /// An authenticated session with a generation, a device id and a pointer sender.
  transport::TransportSessionView& add_session(const std::string& session_id,
                                               const std::string& device_id) {
    std::lock_guard lock(mutex_);
    transport::TransportSessionView view;
    view.session_id = session_id;
    view.generation = "00112233445566ff";
    view.remote_device_id = device_id;
    view.remote_name = "Peer " + device_id;
    view.discovery_id = "disc-" + device_id;
    sessions_[session_id] = view;
    pointers_[session_id] = std::make_shared<RecordingPointer>();
    return sessions_[session_id];
  }
  void remove_session(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    sessions_.erase(session_id);
  }
  std::shared_ptr<RecordingPointer> pointer(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    return pointers_[session_id];
  }
  void report_return(const std::string& session_id, EdgeDirection edge, double ratio) {
    std::lock_guard lock(mutex_);
    returns_[session_id].push_back({edge, ratio});
  }
  /// The next handoffs answer these errors (empty text: success), then success.
  void script_handoffs(std::vector<std::string> answers) {
    std::lock_guard lock(mutex_);
    for (auto& a : answers) handoff_answers_.push_back(std::move(a));
  }
  /// Handoffs wait until release_handoff() is called.
  void hold_handoffs(bool held) { hold_handoffs_ = held; }
  void release_handoff() { handoff_gate_.notify_one(); }
  void set_cancel_error(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    cancel_error_ = std::move(error);
  }
  void set_send_error(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    send_error_ = std::move(error);
  }
  void set_supports_handoff(bool supports) { supports_ = supports; }
  void drop_lease() { lease_epoch_ = 0; }
  void set_active_sessions(std::optional<bool> active) { active_override_ = active; }

  /// "begin s e edge ratio", "cancel s e", "send s e seq" in call order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<protocol::InputEvent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  bool has_active_sessions() const override {
    if (active_override_) return *active_override_;
    std::lock_guard lock(mutex_);
    return !sessions_.empty();
  }
  std::optional<transport::TransportSessionView> authenticated_session(
      const std::string& session_id) const override {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<transport::TransportSessionView> authenticated_session_for_device(
      std::string_view device_id) const override {
    std::lock_guard lock(mutex_);
    for (const auto& [id, view] : sessions_) {
      if (view.remote_device_id == device_id) return view;
    }
    return std::nullopt;
  }
  bool supports_pointer_edge_handoff(const std::string&) const override { return supports_; }
  std::shared_ptr<RoutePointer> pointer_sender(const std::string& session_id) const override {
    std::lock_guard lock(mutex_);
    if (!sessions_.contains(session_id)) return nullptr;
    return pointers_.at(session_id);
  }
  std::optional<std::pair<EdgeDirection, double>> take_return_edge(
      const std::string& session_id) const override {
    std::lock_guard lock(mutex_);
    auto& q = returns_[session_id];
    if (q.empty()) return std::nullopt;
    auto r = q.front();
    q.pop_front();
    return r;
  }
  bool holds_input_lease(const std::string&, std::uint64_t epoch) const override {
    return epoch != 0 && lease_epoch_.load() == epoch;
  }
  asio::awaitable<std::expected<void, std::string>> begin_pointer_edge_handoff(
      std::string session_id, std::uint64_t epoch, EdgeDirection entry_edge,
      double ratio) override {
    log(fmt::format("begin {} {} {} {}", session_id, epoch, edge_name(entry_edge), ratio));
    if (hold_handoffs_) co_await handoff_gate_.notified();
    std::string answer;
    {
      std::lock_guard lock(mutex_);
      if (!handoff_answers_.empty()) {
        answer = std::move(handoff_answers_.front());
        handoff_answers_.pop_front();
      }
    }
    if (!answer.empty()) co_return std::unexpected(answer);
    lease_epoch_ = epoch;
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<void, std::string>> cancel_pointer_edge_handoff(
      std::string session_id, std::uint64_t epoch) override {
    log(fmt::format("cancel {} {}", session_id, epoch));
    std::lock_guard lock(mutex_);
    if (lease_epoch_ == epoch) lease_epoch_ = 0;
    if (cancel_error_) co_return std::unexpected(*cancel_error_);
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<void, std::string>> send_reliable_input(
      std::string session_id, std::uint64_t epoch, protocol::InputEvent event) override {
    log(fmt::format("send {} {} {}", session_id, epoch, event.sequence));
    std::lock_guard lock(mutex_);
    if (send_error_) co_return std::unexpected(*send_error_);
    sent_.push_back(std::move(event));
    co_return std::expected<void, std::string>{};
  }

 private:
  void log(std::string line) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::map<std::string, transport::TransportSessionView> sessions_;
  std::map<std::string, std::shared_ptr<RecordingPointer>> pointers_;
  mutable std::map<std::string, std::deque<std::pair<EdgeDirection, double>>> returns_;
  std::deque<std::string> handoff_answers_;
  std::atomic<bool> hold_handoffs_{false};
  runtime::Notify handoff_gate_;
  std::optional<std::string> cancel_error_;
  std::optional<std::string> send_error_;
  std::atomic<bool> supports_{true};
  std::atomic<std::uint64_t> lease_epoch_{0};
  std::optional<bool> active_override_;
  mutable std::vector<std::string> calls_;
  std::vector<protocol::InputEvent> sent_;
};

/// A sharing service on a simulated 1440x900-point display, a scripted transport and a fake
/// clock; nothing runs until run() serves the io_context.
class SharingFixture : public ::testing::Test {
 protected:
  SharingFixture()
      : world(platform::SimWorld::create()),
        desktop(std::make_shared<platform::SimDesktop>(world)),
        displays(std::make_shared<topology::DisplayCache>(desktop)),
        injector(std::make_shared<input::MacOsInjector>(desktop, displays, clock)),
        capture_service(std::make_shared<input::CaptureService>(
            input::CaptureDeps{desktop, injector, displays, &util::SystemClock::instance()})),
        capture(capture_service->runtime()),
        transport(std::make_shared<FakeTransport>()),
        events(std::make_shared<util::RecordingEventSink>()),
        service(SharingService::start(SharingDeps{transport, events, capture, injector, displays,
                                                  io.get_executor(), &clock, false})),
        shared(*service.shared()),
        permissions(std::make_shared<permissions::PermissionService>(
            desktop, events, permissions::PermissionHooks{}, clock)) {
    capture->set_tap_ready(true);
    EXPECT_TRUE(capture_service->set_forwarder(service.forwarder()));
  }

  /// Runs every route task until each has ended or waits (a held handoff keeps its waiter).
  void run() {
    io.restart();
    while (io.poll() > 0) {
    }
  }

  /// The result of a task started on the io_context, once it has ended.
  template <class T>
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  template <class T>
  struct Pending {
    std::shared_ptr<std::optional<Stored<T>>> slot;
    bool ready() const { return slot->has_value(); }
    Stored<T> get() const { return **slot; }
  };
  template <class T>
  Pending<T> spawn_task(asio::awaitable<T> task) {
    auto slot = std::make_shared<std::optional<Stored<T>>>();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io, std::move(task), [slot](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        slot->emplace();
      });
    } else {
      asio::co_spawn(io, std::move(task), [slot](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        slot->emplace(std::move(value));
      });
    }
    return {slot};
  }
  /// Runs the task and whatever it starts to the end.
  template <class T>
  Stored<T> await(asio::awaitable<T> task) {
    auto pending = spawn_task(std::move(task));
    run();
    if (!pending.ready()) throw std::runtime_error("the task did not finish");
    return pending.get();
  }

  /// The layout with these placements at the next revision, applied.
  std::expected<SharingStatus, std::string> configure(std::vector<EdgePlacement> placements) {
    EdgeLayout layout{shared.status().layout_revision + 1, std::move(placements)};
    return await(service.configure_layout(std::move(layout), monitors()));
  }

  /// The display list as the topology service would hand it over now.
  std::vector<topology::DisplayMonitor> monitors() {
    return topology::current_topology(*displays).value_or(std::vector<topology::DisplayMonitor>{});
  }

  /// A session "sess-b-0001" of device "dev-b" placed alone on the right side.
  void place_b_right() {
    transport->add_session("sess-b-0001", "dev-b");
    ASSERT_TRUE(configure({{"dev-b", EdgeDirection::Right, 0}}));
  }

  /// Pushes the pointer out through the right edge at height y.
  void push_right(double y = 450) {
    world->set_cursor({1439, y});
    ASSERT_TRUE(service.forwarder()->observe_pointer(0, 0, 5, 0));
    run();
  }

  void advance(std::chrono::milliseconds d) { clock.advance(d); }

  util::FakeClock clock;
  asio::io_context io;
  std::shared_ptr<platform::SimWorld> world;
  std::shared_ptr<platform::SimDesktop> desktop;
  std::shared_ptr<topology::DisplayCache> displays;
  std::shared_ptr<input::MacOsInjector> injector;
  std::shared_ptr<input::CaptureService> capture_service;
  std::shared_ptr<input::CaptureRuntime> capture;
  std::shared_ptr<FakeTransport> transport;
  std::shared_ptr<util::RecordingEventSink> events;
  SharingService service;
  SharingShared& shared;
  std::shared_ptr<permissions::PermissionService> permissions;
};

}  // namespace sharing::testing
