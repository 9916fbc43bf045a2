// The validation over two real transport services on 127.0.0.2 and 127.0.0.3: the loop's timer,
// the recovery probe closing a live connection, the peer's view of that close, the run's
// interruption and the outgoing side's reconnect.

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "protocol/injector.hpp"
#include "transport/control/test_support.hpp"
#include "transport/test_support.hpp"
#include "transport/transport.hpp"
#include "validation/shared.hpp"
#include "validation/validation.hpp"

namespace validation {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using transport::TransportService;
using transport::TransportSessionState;
using transport::testing_support::Device;
using transport::testing_support::LogLines;
using transport::testing_support::wait_until;

struct Node {
  util::RecordingEventSink events;
  LogLines logs;
  std::optional<TransportService> service;
  std::vector<transport::TransportSessionView> sessions() const {
    return service->status().sessions;
  }
};

// Sharing as it behaves towards one route: it controls the session while the connection the
// route was made on is authenticated, and capture diverts input for exactly that long.
class RouteHooks final : public ValidationHooks {
 public:
  explicit RouteHooks(TransportService transport) : transport_(std::move(transport)) {}
  void route(std::string session_id, std::string generation) {
    std::lock_guard lock(mutex_);
    session_id_ = std::move(session_id);
    generation_ = std::move(generation);
  }
  SharingSnapshot sharing_status() override {
    std::lock_guard lock(mutex_);
    return {session_id_, routed(), false};
  }
  bool remote_control_active() override {
    std::lock_guard lock(mutex_);
    return routed();
  }
  bool capture_ready() override { return true; }
  bool injection_ready() override { return true; }

 private:
  bool routed() const {
    auto v = transport_.authenticated_session(session_id_);
    return v && v->generation == generation_;
  }
  TransportService transport_;
  std::mutex mutex_;
  std::string session_id_, generation_;
};

class ValidationOverQuic : public ::testing::Test {
 protected:
  ValidationOverQuic() : rt_(2, 1) {
    a_.trust(b_);
    b_.trust(a_);
    // Both ends tell each other they can capture and inject.
    protocol::set_capture_ready(true);
    protocol::set_injection_ready(true);
  }
  ~ValidationOverQuic() override {
    validation_.reset();
    for (auto* n : {&na_, &nb_})
      if (n->service) {
        n->service->shutdown();
        n->service->wait_stopped();
      }
    rt_.shutdown();
    protocol::set_capture_ready(false);
    protocol::set_injection_ready(false);
  }

  void start(Node& n, const Device& d, const char* ip) {
    control::ChannelContext context;
    context.runtime = &rt_;
    context.owner = std::make_shared<control::InputOwner>();
    context.input = std::make_shared<control::testing::RecordingInput>();
    n.service.emplace(TransportService::start({n.events, clock_, *d.identity, d.store, nullptr,
                                               [&n](std::string_view l) { n.logs.add(l); }},
                                              rt_.executor(), {asio::ip::make_address(ip), 0},
                                              std::move(context)));
  }
  std::string address_of(const Node& n) const {
    auto bundle = n.service->shared()->endpoint();
    return bundle ? transport::format_socket_address(bundle->endpoint.local_endpoint()) : "";
  }
  static std::optional<transport::TransportSessionView> authenticated(const Node& n) {
    for (const auto& v : n.sessions())
      if (v.state == TransportSessionState::authenticated) return v;
    return std::nullopt;
  }

  runtime::Runtime rt_;
  util::FakeClock clock_;
  Device a_, b_;
  Node na_, nb_;
  util::RecordingEventSink validation_events_;
  std::optional<ValidationService> validation_;
};

TEST_F(ValidationOverQuic, ProbeClosesTheSessionInterruptsTheRunAndTheSessionComesBack) {
  start(na_, a_, "127.0.0.2");
  start(nb_, b_, "127.0.0.3");
  ASSERT_TRUE(na_.service->connect("disc-b", address_of(nb_)));
  ASSERT_TRUE(wait_until([&] { return authenticated(na_) && authenticated(nb_); }));
  const auto session = *authenticated(na_);
  ASSERT_TRUE(session.generation);

  auto hooks = std::make_shared<RouteHooks>(*na_.service);
  hooks->route(session.session_id, *session.generation);
  ValidationDeps deps;
  deps.transport = transport_access(*na_.service);
  deps.hooks = hooks;
  deps.events = std::shared_ptr<util::EventSink>(&validation_events_, [](util::EventSink*) {});
  validation_.emplace(ValidationService::start(std::move(deps), rt_.executor()));

  auto begun = validation_->begin(session.session_id);
  ASSERT_TRUE(begun) << begun.error();
  ASSERT_TRUE(wait_until(
      [&] {
        auto events = validation_events_.named(VALIDATION_EVENT);
        return events.size() >= 2 && events.back()["elapsedSeconds"] == 1;
      },
      10s))
      << "the loop's timer ticks once a second";

  auto probe = validation_->run_recovery_probe(session.session_id);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_TRUE(probe->local_recovery_millis);
  EXPECT_TRUE(probe->session_transition_millis);
  EXPECT_TRUE(probe->within_one_second) << probe->to_json().dump();
  EXPECT_EQ(probe->detail, "ERR_VALIDATION_RECOVERY_OK");
  EXPECT_EQ(validation_->status().last_recovery_probe->to_json(), probe->to_json());

  // B was told why: application close code 7 with the reason.
  EXPECT_TRUE(wait_until([&] { return nb_.logs.contains("(code 7): recovery probe"); }));

  // The run watching that connection ends on its next tick.
  ASSERT_TRUE(wait_until([&] { return !validation_->shared()->running(); }, 5s));
  auto ended = validation_->status();
  EXPECT_EQ(ended.phase, ValidationPhase::interrupted);
  EXPECT_TRUE(ended.failure == "ERR_VALIDATION_SESSION_LOST" ||
              ended.failure == "ERR_VALIDATION_SESSION_RECONNECTED")
      << ended.failure.value_or("none");

  // The outgoing side dials again: same session, a new connection.
  ASSERT_TRUE(wait_until([&] {
    auto v = na_.service->authenticated_session(session.session_id);
    return v && v->generation && *v->generation != *session.generation;
  }));
}

}  // namespace
}  // namespace validation
