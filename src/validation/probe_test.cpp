#include "validation/probe.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "validation/test_support.hpp"

namespace validation {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

TEST(ProbeElapsed, WholeMillisecondsSaturating) {
  EXPECT_EQ(elapsed_millis(0ns), 0u);
  EXPECT_EQ(elapsed_millis(-5ms), 0u);
  EXPECT_EQ(elapsed_millis(999'999ns), 0u);
  EXPECT_EQ(elapsed_millis(1s + 999'999'999ns), 1999u);
  EXPECT_EQ(
      elapsed_millis(std::chrono::steady_clock::duration::max()),
      static_cast<std::uint64_t>(std::chrono::steady_clock::duration::max().count()) / 1'000'000);
}

// Each case: when (ms after the close) each recovery is first seen, if ever; polled every
// millisecond up to where the tracker says to stop.
TEST(ProbeTracker, Table) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> local_at;
    std::optional<std::uint64_t> session_at;
    std::optional<std::uint64_t> local_ms;
    std::optional<std::uint64_t> session_ms;
    bool within;
    std::uint64_t stopped_at;
  };
  const Case cases[] = {
      {"nothing seen", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, 1500},
      {"200 and 900 ms", 200, 900, 200, 900, true, 900},
      {"both at once", 30, 30, 30, 30, true, 30},
      {"1000 ms passes", 1000, 40, 1000, 40, true, 1000},
      {"1001 ms fails", 1001, 40, 1001, 40, false, 1001},
      {"session only", std::nullopt, 120, std::nullopt, 120, false, 1500},
      {"local only", 80, std::nullopt, 80, std::nullopt, false, 1500},
      {"seen at the last poll", 1500, 10, 1500, 10, false, 1500},
  };
  for (const auto& c : cases) {
    RecoveryProbeTracker tracker(1'700'000'000'000);
    std::uint64_t t = 0;
    while (true) {
      const bool local = c.local_at && t >= *c.local_at;
      const bool gone = c.session_at && t >= *c.session_at;
      if (tracker.poll(t, local, gone)) break;
      ++t;
      ASSERT_LT(t, 5000u) << c.name;
    }
    auto r = tracker.result();
    EXPECT_EQ(t, c.stopped_at) << c.name;
    EXPECT_EQ(r.started_at_millis, 1'700'000'000'000u) << c.name;
    EXPECT_EQ(r.local_recovery_millis, c.local_ms) << c.name;
    EXPECT_EQ(r.session_transition_millis, c.session_ms) << c.name;
    EXPECT_EQ(r.within_one_second, c.within) << c.name;
    EXPECT_EQ(r.detail, c.within ? "ERR_VALIDATION_RECOVERY_OK" : "ERR_VALIDATION_RECOVERY_SLOW")
        << c.name;
  }
}

TEST(ProbeTracker, FirstSightingIsKept) {
  RecoveryProbeTracker tracker(0);
  EXPECT_FALSE(tracker.poll(20, true, false));
  EXPECT_FALSE(tracker.poll(30, false, false));  // seen once is enough
  EXPECT_TRUE(tracker.poll(40, true, true));
  EXPECT_EQ(tracker.result().local_recovery_millis, 20u);
  EXPECT_EQ(tracker.result().session_transition_millis, 40u);
}

TEST(ProbeResult, Json) {
  RecoveryProbeTracker slow(1700000000000);
  slow.poll(1500, false, true);
  EXPECT_EQ(slow.result().to_json().dump(),
            R"({"startedAtMillis":1700000000000,"localRecoveryMillis":null,)"
            R"("sessionTransitionMillis":1500,"withinOneSecond":false,)"
            R"("detail":"ERR_VALIDATION_RECOVERY_SLOW"})");
}

TEST(ProbeDriver, RefusesBeforeClosingAnything) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> arrange;
    const char* error;
  };
  const Case cases[] = {
      {"only an edge armed",
       [](Bench& b) {
         b.hooks->sharing = {SESSION, false, true};
       },
       "ERR_VALIDATION_NOT_CONTROLLING"},
      {"controlling another session",
       [](Bench& b) {
         b.hooks->sharing = {"other", true, false};
       },
       "ERR_VALIDATION_NOT_CONTROLLING"},
      {"not sharing", [](Bench& b) { b.hooks->sharing = {}; }, "ERR_VALIDATION_NOT_CONTROLLING"},
      {"no authenticated session", [](Bench& b) { b.transport->set_sessions({}); },
       "ERR_VALIDATION_NO_SESSION"},
  };
  for (const auto& c : cases) {
    Bench b;
    c.arrange(b);
    auto r = b.service.run_recovery_probe(SESSION);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_TRUE(b.transport->closed.empty()) << c.name;
    EXPECT_TRUE(b.emitted().empty()) << c.name;
    EXPECT_EQ(b.service.status().last_recovery_probe, std::nullopt) << c.name;
  }
}

TEST(ProbeDriver, CloseErrorIsReturnedUnchanged) {
  Bench b;
  b.transport->close_error = "ERR_VALIDATION_NO_SESSION";
  auto r = b.service.run_recovery_probe(SESSION);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ERR_VALIDATION_NO_SESSION");
  EXPECT_EQ(b.pauses, 0u);
  EXPECT_TRUE(b.emitted().empty());
}

// Local input is back once capture left remote mode and sharing has no active route to the
// session, even while sharing still names it (its release waits out the peer's grant).
TEST(ProbeDriver, MeasuresBothRecoveriesAndRecordsTheResult) {
  Bench b;
  ASSERT_TRUE(b.service.begin(SESSION));
  b.events->clear();
  b.clock.set_wall_millis(1'700'000'555'000);
  const auto t0 = b.clock.now();
  b.on_pause = [&] {
    const auto at = b.clock.now() - t0;
    if (at >= 200ms) {
      b.hooks->remote_control = false;
      b.hooks->sharing = {SESSION, false, false};
    }
    if (at >= 900ms) b.transport->set_sessions({});
  };
  auto r = b.service.run_recovery_probe(SESSION);
  ASSERT_TRUE(r);
  EXPECT_EQ(b.transport->closed, std::vector<std::string>{SESSION});
  EXPECT_EQ(r->to_json().dump(), R"({"startedAtMillis":1700000555000,"localRecoveryMillis":200,)"
                                 R"("sessionTransitionMillis":900,"withinOneSecond":true,)"
                                 R"("detail":"ERR_VALIDATION_RECOVERY_OK"})");
  EXPECT_EQ(b.pauses, 90u);  // stopped as soon as both were seen
  auto status = b.service.status();
  ASSERT_TRUE(status.last_recovery_probe);
  EXPECT_EQ(status.last_recovery_probe->to_json(), r->to_json());
  EXPECT_EQ(status.phase, ValidationPhase::running);  // the probe only records its result
  ASSERT_EQ(b.emitted().size(), 1u);
  EXPECT_EQ(b.emitted()[0], status.to_json());

  // The run watching that connection breaks on its next tick.
  b.tick();
  EXPECT_EQ(b.service.status().phase, ValidationPhase::interrupted);
  EXPECT_EQ(b.service.status().failure, "ERR_VALIDATION_SESSION_LOST");
}

TEST(ProbeDriver, LocalRecoveryNeedsBothCaptureAndSharing) {
  struct Case {
    const char* name;
    bool remote_control;
    SharingSnapshot sharing;
    bool seen;
  };
  const Case cases[] = {
      {"capture still diverting", true, {}, false},
      {"sharing still routes to the session", false, {SESSION, true, false}, false},
      {"sharing routes to another session", false, {"other", true, false}, true},
      {"sharing names the session, inactive", false, {SESSION, false, true}, true},
  };
  for (const auto& c : cases) {
    Bench b;
    b.on_pause = [&] {
      b.hooks->remote_control = c.remote_control;
      b.hooks->sharing = c.sharing;
    };
    auto r = b.service.run_recovery_probe(SESSION);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->local_recovery_millis, c.seen ? std::optional<std::uint64_t>(10) : std::nullopt)
        << c.name;
    EXPECT_EQ(r->session_transition_millis, std::nullopt) << c.name;
    EXPECT_EQ(r->detail, "ERR_VALIDATION_RECOVERY_SLOW") << c.name;
    EXPECT_EQ(b.pauses, 150u) << c.name;  // polled every 10 ms for 1.5 s
  }
}

}  // namespace
}  // namespace validation
