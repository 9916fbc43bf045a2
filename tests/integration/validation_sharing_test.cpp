// The interop validation against the real sharing service: A controls B through an edge
// crossing, a validation runs on that session, and the recovery probe closes it. Sharing runs
// on the real clock with its own watcher, since the probe measures how fast it gives input back.

#include <cstdio>

#include "sharing_pair.hpp"
#include "validation/shared.hpp"
#include "validation/validation.hpp"

namespace sharing_pair {
namespace {

class ValidationOverSharing : public SharingPair {
 protected:
  ValidationOverSharing() : SharingPair(false) {}
  ~ValidationOverSharing() override { validation_.reset(); }

  void start_validation() {
    validation_.emplace(validation::ValidationService::start(
        *a_.transport, std::make_shared<app::ValidationNeighbours>(a_.capture, a_.sharing),
        std::shared_ptr<util::EventSink>(&validation_events_, [](util::EventSink*) {}),
        rt_.executor()));
  }

  util::RecordingEventSink validation_events_;
  std::optional<validation::ValidationService> validation_;
};

TEST_F(ValidationOverSharing, ProbeClosesTheControlledSessionInterruptsTheRunAndItComesBack) {
  const auto session = connect();
  const auto generation = a_.transport->authenticated_session(session)->generation;
  ASSERT_TRUE(generation);
  place_b_in_second_right_slot();
  cross_right(804);
  start_validation();

  auto begun = validation_->begin(session);
  ASSERT_TRUE(begun) << begun.error();
  ASSERT_TRUE(wait_until(
      [&] {
        auto events = validation_events_.named(validation::VALIDATION_EVENT);
        return events.size() >= 2 && events.back()["elapsedSeconds"] == 1;
      },
      15s))
      << "the loop's timer ticks once a second while sharing controls the session";
  EXPECT_EQ(validation_->status().phase, validation::ValidationPhase::running);

  // Sharing's watcher sees the session gone and gives input back: both times within 1 s.
  auto probe = validation_->run_recovery_probe(session);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_TRUE(probe->local_recovery_millis);
  EXPECT_TRUE(probe->session_transition_millis);
  EXPECT_TRUE(probe->within_one_second) << probe->to_json().dump();
  EXPECT_EQ(probe->detail, "ERR_VALIDATION_RECOVERY_OK");
  std::printf(
      "local recovery %s ms, session transition %s ms\n",
      probe->local_recovery_millis ? std::to_string(*probe->local_recovery_millis).c_str() : "none",
      probe->session_transition_millis ? std::to_string(*probe->session_transition_millis).c_str()
                                       : "none");
  EXPECT_EQ(validation_->status().last_recovery_probe->to_json(), probe->to_json());
  EXPECT_FALSE(a_.capture->runtime()->remote_control.load());
  // Whichever notices the closed session first names it: the watcher's pass, or a send to the
  // peer that found no authenticated session (seen on slow builds).
  const auto last_error = a_.status().last_error.value_or("none");
  EXPECT_TRUE(last_error == "ERR_CAPTURE_OR_REMOTE_DISCONNECTED" ||
              last_error == "ERR_TRANSPORT_NO_AUTHED_SESSION")
      << last_error;

  // B was told why: application close code 7 with the reason.
  EXPECT_TRUE(wait_until([&] { return b_.transport_log.contains("(code 7): recovery probe"); }));

  // The run watching that connection ends on its next tick.
  ASSERT_TRUE(wait_until([&] { return !validation_->shared()->running(); }, 5s));
  auto ended = validation_->status();
  EXPECT_EQ(ended.phase, validation::ValidationPhase::interrupted);
  EXPECT_TRUE(ended.failure == "ERR_VALIDATION_SESSION_LOST" ||
              ended.failure == "ERR_VALIDATION_SESSION_RECONNECTED")
      << ended.failure.value_or("none");

  // The outgoing side dials again: same session, a new connection; the route is released and
  // B holds nothing.
  ASSERT_TRUE(wait_until([&] {
    auto v = a_.transport->authenticated_session(session);
    return v && v->generation && *v->generation != *generation;
  }));
  EXPECT_TRUE(wait_until([&] { return local_again(); }, 20s)) << a_.status().to_json().dump();
  EXPECT_TRUE(b_.held().empty());
}

// Without a route to the session the probe closes nothing.
TEST_F(ValidationOverSharing, ProbeRefusesASessionSharingDoesNotControl) {
  const auto session = connect();
  place_b_in_second_right_slot();
  start_validation();
  auto probe = validation_->run_recovery_probe(session);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), "ERR_VALIDATION_NOT_CONTROLLING");
  EXPECT_TRUE(a_.transport->authenticated_session(session)) << "the session stays open";
}

}  // namespace
}  // namespace sharing_pair
