#include "validation/validation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "diagnostics/diagnostics.hpp"
#include "validation/test_support.hpp"

namespace validation {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using protocol::RuntimeArchitecture;
using protocol::RuntimePlatform;

constexpr std::uint64_t ALL_BUT_HEARTBEAT_AND_SUMMARY =
    0x1ff & ~transport::capability_bit(transport::TransportCapability::heartbeat) &
    ~transport::capability_bit(transport::TransportCapability::peer_runtime_summary);

TEST(Preconditions, TableInCheckingOrder) {
  const auto local = runtime_view(RuntimePlatform::Macos, RuntimeArchitecture::X86_64);
  const auto windows = runtime_view(RuntimePlatform::Windows, RuntimeArchitecture::X86_64);
  struct Case {
    const char* name;
    transport::RemoteRuntimeView local;
    std::optional<transport::RemoteRuntimeView> remote;
    std::optional<transport::ProtocolVersionView> protocol;
    std::expected<std::string, std::string> expected;
  };
  auto err = [](const char* text) { return std::unexpected(std::string(text)); };
  const Case cases[] = {
      {"no remote runtime", local, std::nullopt, protocol_view(1, 7),
       err("ERR_VALIDATION_NO_REMOTE_RUNTIME")},
      {"no protocol", local, windows, std::nullopt, err("ERR_VALIDATION_NO_PROTOCOL")},
      {"protocol 1.5", local, windows, protocol_view(1, 5),
       err("ERR_VALIDATION_PROTOCOL_VERSION: required 1.6, got 1.5")},
      {"protocol 2.0", local, windows, protocol_view(2, 0),
       err("ERR_VALIDATION_PROTOCOL_VERSION: required 1.6, got 2.0")},
      {"protocol 1.6", local, windows, protocol_view(1, 6), "macos_to_windows"},
      {"protocol 1.7", local, windows, protocol_view(1, 7), "macos_to_windows"},
      {"missing capabilities", local, windows, protocol_view(1, 7, ALL_BUT_HEARTBEAT_AND_SUMMARY),
       err("ERR_VALIDATION_MISSING_CAPABILITIES: heartbeat, peer_runtime_summary")},
      {"only the optional capabilities missing", local, windows, protocol_view(1, 7, 0x1f),
       "macos_to_windows"},
      {"linux peer", local, runtime_view(RuntimePlatform::Linux, RuntimeArchitecture::Aarch64),
       protocol_view(1, 7),
       err("ERR_VALIDATION_UNSUPPORTED_RUNTIME: local macos x86_64 -> remote linux aarch64")},
      {"windows aarch64 peer", local,
       runtime_view(RuntimePlatform::Windows, RuntimeArchitecture::Aarch64), protocol_view(1, 7),
       err("ERR_VALIDATION_UNSUPPORTED_RUNTIME: local macos x86_64 -> remote windows aarch64")},
      {"32-bit windows peer", local,
       runtime_view(RuntimePlatform::Windows, RuntimeArchitecture::X86), protocol_view(1, 7),
       err("ERR_VALIDATION_UNSUPPORTED_RUNTIME: local macos x86_64 -> remote windows x86")},
      {"unsupported local", runtime_view(RuntimePlatform::Other, RuntimeArchitecture::Arm), windows,
       protocol_view(1, 7),
       err("ERR_VALIDATION_UNSUPPORTED_RUNTIME: local other arm -> remote windows x86_64")},
      {"local not capture-ready",
       runtime_view(RuntimePlatform::Macos, RuntimeArchitecture::X86_64, false, true), windows,
       protocol_view(1, 7), err("ERR_PERMISSION_LOCAL_CAPTURE")},
      {"remote not injection-ready", local,
       runtime_view(RuntimePlatform::Windows, RuntimeArchitecture::X86_64, true, false),
       protocol_view(1, 7), err("ERR_PERMISSION_REMOTE_INJECTION")},
      {"apple silicon peer", local,
       runtime_view(RuntimePlatform::Macos, RuntimeArchitecture::Aarch64), protocol_view(1, 7),
       "macos_to_macos"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_validation_preconditions(c.local, c.remote, c.protocol), c.expected) << c.name;
  }
}

TEST(Preconditions, LocalRuntimeIsWhatPeersAreTold) {
  EXPECT_EQ(local_runtime_view(true, false).to_json().dump(),
            R"({"platform":"macos","architecture":"x86_64","captureReady":true,)"
            R"("injectionReady":false})");
}

TEST(Begin, RefusalsInCheckingOrder) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> arrange;
    const char* error;
  };
  auto not_authenticated = session_view();
  not_authenticated.state = transport::TransportSessionState::authenticating;
  auto no_generation = session_view();
  no_generation.generation.reset();
  auto no_protocol = session_view();
  no_protocol.protocol.reset();
  const Case cases[] = {
      {"sharing names another session",
       [](Bench& b) {
         b.hooks->sharing = {"other", true, true};
       },
       "ERR_VALIDATION_NOT_ACTIVE"},
      {"sharing names it but neither controls nor arms",
       [](Bench& b) {
         b.hooks->sharing = {SESSION, false, false};
         b.transport->set_sessions({});
       },
       "ERR_VALIDATION_NOT_ACTIVE"},
      {"no session at all", [](Bench& b) { b.transport->set_sessions({}); },
       "ERR_VALIDATION_NO_SESSION"},
      {"session not authenticated",
       [&](Bench& b) { b.transport->set_sessions({not_authenticated}); },
       "ERR_VALIDATION_NO_SESSION"},
      {"no generation", [&](Bench& b) { b.transport->set_sessions({no_generation}); },
       "ERR_VALIDATION_NO_EPOCH"},
      {"already running", [](Bench& b) { ASSERT_TRUE(b.service.begin(SESSION)); },
       "ERR_VALIDATION_ALREADY_RUNNING"},
      {"running beats a failing precondition",
       [&](Bench& b) {
         ASSERT_TRUE(b.service.begin(SESSION));
         b.transport->set_sessions({no_protocol});
       },
       "ERR_VALIDATION_ALREADY_RUNNING"},
      {"precondition error unchanged", [&](Bench& b) { b.transport->set_sessions({no_protocol}); },
       "ERR_VALIDATION_NO_PROTOCOL"},
      {"local capture not ready", [](Bench& b) { b.hooks->capture = false; },
       "ERR_PERMISSION_LOCAL_CAPTURE"},
  };
  for (const auto& c : cases) {
    Bench b;
    c.arrange(b);
    const auto before = b.service.status().to_json();
    const auto events = b.emitted().size();
    auto r = b.service.begin(SESSION);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(b.service.status().to_json(), before) << c.name;
    EXPECT_EQ(b.emitted().size(), events) << c.name;
  }
}

TEST(Begin, EdgeArmedIsEnough) {
  Bench b;
  b.hooks->sharing = {SESSION, false, true};
  EXPECT_TRUE(b.service.begin(SESSION));
}

TEST(Begin, StartsARunAndEmitsIt) {
  Bench b;
  auto r = b.service.begin(SESSION);
  ASSERT_TRUE(r);
  const std::string expected = fmt::format(
      R"({{"phase":"running","sessionId":"{}","generation":"{}","remoteName":"Office PC",)"
      R"("startedAtMillis":1700000000000,"elapsedSeconds":0,"requiredSeconds":1800,)"
      R"("failure":null,"metrics":{},"lastRecoveryProbe":null}})",
      SESSION, GENERATION, metrics_with(1).to_json().dump());
  EXPECT_EQ(r->to_json().dump(), expected);
  EXPECT_EQ(b.service.status().to_json().dump(), expected);
  ASSERT_EQ(b.emitted().size(), 1u);
  EXPECT_EQ(b.emitted()[0].dump(), expected);
}

TEST(Status, IdleBeforeAnyRun) {
  Bench b;
  EXPECT_EQ(b.service.status().to_json().dump(),
            R"({"phase":"idle","sessionId":null,"generation":null,"remoteName":null,)"
            R"("startedAtMillis":null,"elapsedSeconds":0,"requiredSeconds":1800,)"
            R"("failure":null,"metrics":null,"lastRecoveryProbe":null})");
}

TEST(Loop, TicksUntilCompletion) {
  Bench b;
  b.tick();  // idle: nothing to check, nothing sent
  EXPECT_TRUE(b.emitted().empty());
  ASSERT_TRUE(b.service.begin(SESSION));
  b.events->clear();

  b.transport->set_sessions({[] {
    auto v = session_view();
    v.metrics = metrics_with(42);
    return v;
  }()});
  b.advance(1s);
  b.tick();
  b.advance(1797s + 500ms);
  b.tick();
  auto events = b.emitted();
  ASSERT_EQ(events.size(), 2u);  // one per tick
  EXPECT_EQ(events[0]["elapsedSeconds"], 1);
  EXPECT_EQ(events[1]["phase"], "running");
  EXPECT_EQ(events[1]["elapsedSeconds"], 1798);
  EXPECT_EQ(events[1]["metrics"], metrics_with(42).to_json());

  b.advance(1s);  // 1799.5 s: still short of the required time
  b.tick();
  EXPECT_EQ(b.service.status().phase, ValidationPhase::running);
  EXPECT_EQ(b.service.status().elapsed_seconds, 1799u);

  b.advance(2s);  // the tick came late, at 1801 s
  b.tick();
  auto done = b.service.status();
  EXPECT_EQ(done.phase, ValidationPhase::completed);
  EXPECT_EQ(done.elapsed_seconds, 1800u);
  EXPECT_EQ(done.failure, std::nullopt);
  EXPECT_EQ(b.emitted().back(), done.to_json());

  const auto count = b.emitted().size();
  b.advance(1s);
  b.tick();
  EXPECT_EQ(b.emitted().size(), count);  // a finished run is not ticked
  EXPECT_EQ(b.service.status().to_json(), done.to_json());
}

TEST(Loop, BreaksInterruptWithThatTicksElapsed) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> arrange;
    const char* failure;
  };
  const Case cases[] = {
      {"reconnected under a new generation",
       [](Bench& b) { b.transport->set_sessions({session_view(SESSION, "ffffffffffffffff")}); },
       "ERR_VALIDATION_SESSION_RECONNECTED"},
      {"reconnecting, no generation yet",
       [](Bench& b) {
         auto v = session_view();
         v.generation.reset();
         b.transport->set_sessions({v});
       },
       "ERR_VALIDATION_SESSION_RECONNECTED"},
      {"no authenticated session", [](Bench& b) { b.transport->set_sessions({}); },
       "ERR_VALIDATION_SESSION_LOST"},
      {"session closed",
       [](Bench& b) {
         auto v = session_view();
         v.state = transport::TransportSessionState::closed;
         b.transport->set_sessions({v});
       },
       "ERR_VALIDATION_SESSION_LOST"},
      {"sharing moved to another session",
       [](Bench& b) {
         b.hooks->sharing = {"other", true, false};
       },
       "ERR_VALIDATION_CONTROL_STOPPED"},
      {"sharing no longer names a session", [](Bench& b) { b.hooks->sharing = {}; },
       "ERR_VALIDATION_CONTROL_STOPPED"},
      {"named but neither active nor armed",
       [](Bench& b) {
         b.hooks->sharing = {SESSION, false, false};
       },
       "ERR_VALIDATION_CONTROL_STOPPED"},
  };
  for (const auto& c : cases) {
    Bench b;
    ASSERT_TRUE(b.service.begin(SESSION));
    b.advance(3s);
    b.tick();
    c.arrange(b);
    b.advance(39s + 900ms);
    b.tick();
    auto s = b.service.status();
    EXPECT_EQ(s.phase, ValidationPhase::interrupted) << c.name;
    EXPECT_EQ(s.failure, c.failure) << c.name;
    EXPECT_EQ(s.elapsed_seconds, 42u) << c.name;
    EXPECT_EQ(s.metrics->to_json(), metrics_with(1).to_json()) << c.name;  // the last good one
    EXPECT_EQ(b.emitted().size(), 3u) << c.name;                           // begin and two ticks
    EXPECT_EQ(b.emitted().back()["failure"], c.failure) << c.name;
  }
}

TEST(Loop, ObservationOfAReplacedRunIsDropped) {
  Bench b;
  ASSERT_TRUE(b.service.begin(SESSION));
  b.advance(100s);
  // While the tick reads the transport, the user cancels and begins again on the same
  // connection: the observation belongs to the old run and must not age the new one.
  b.transport->on_status = [&] {
    b.service.cancel();
    b.transport->on_status = nullptr;
    ASSERT_TRUE(b.service.begin(SESSION));
  };
  b.tick();
  auto s = b.service.status();
  EXPECT_EQ(s.phase, ValidationPhase::running);
  EXPECT_EQ(s.elapsed_seconds, 0u);
  EXPECT_EQ(s.failure, std::nullopt);
  auto events = b.emitted();
  ASSERT_EQ(events.size(), 4u);  // begin, cancel, begin, the tick's copy
  EXPECT_EQ(events[1]["phase"], "cancelled");
  EXPECT_EQ(events[3], s.to_json());
}

TEST(Loop, ObservationOfAStoppedRunIsDropped) {
  Bench b;
  ASSERT_TRUE(b.service.begin(SESSION));
  b.advance(5s);
  b.transport->set_sessions({});  // would interrupt the run
  b.transport->on_status = [&] { b.service.cancel(); };
  b.tick();
  auto s = b.service.status();
  EXPECT_EQ(s.phase, ValidationPhase::cancelled);
  EXPECT_EQ(s.failure, "ERR_VALIDATION_USER_CANCELLED");
}

TEST(Cancel, RunningAndIdle) {
  {
    Bench b;
    const auto idle = b.service.cancel();
    EXPECT_EQ(idle.to_json(), ValidationStatus{}.to_json());
    ASSERT_EQ(b.emitted().size(), 1u);  // sent even though nothing changed
    EXPECT_EQ(b.emitted()[0], idle.to_json());
  }
  {
    Bench b;
    ASSERT_TRUE(b.service.begin(SESSION));
    b.advance(10s);
    b.tick();
    b.advance(2000s + 700ms);  // no tick: the loop was late, and the cancel is not capped
    auto s = b.service.cancel();
    EXPECT_EQ(s.phase, ValidationPhase::cancelled);
    EXPECT_EQ(s.elapsed_seconds, 2010u);
    EXPECT_EQ(s.failure, "ERR_VALIDATION_USER_CANCELLED");
    EXPECT_EQ(b.emitted().back(), s.to_json());
    b.advance(1s);
    b.tick();
    EXPECT_EQ(b.service.status().to_json(), s.to_json());
    // A second cancel changes nothing.
    EXPECT_EQ(b.service.cancel().to_json(), s.to_json());
  }
}

TEST(Begin, AfterAFinishedRunStartsAfreshAndClearsTheProbe) {
  Bench b;
  ASSERT_TRUE(b.service.begin(SESSION));
  b.advance(1800s);
  b.tick();
  ASSERT_EQ(b.service.status().phase, ValidationPhase::completed);
  b.on_pause = [&] {
    b.hooks->remote_control = false;
    b.hooks->sharing = {};
    b.transport->set_sessions({});
  };
  ASSERT_TRUE(b.service.run_recovery_probe(SESSION));
  ASSERT_TRUE(b.service.status().last_recovery_probe);

  b.hooks->sharing = {SESSION, true, false};
  b.transport->set_sessions({session_view(SESSION, "0000000000000002")});
  auto again = b.service.begin(SESSION);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->phase, ValidationPhase::running);
  EXPECT_EQ(again->generation, "0000000000000002");
  EXPECT_EQ(again->elapsed_seconds, 0u);
  EXPECT_EQ(again->last_recovery_probe, std::nullopt);
  b.advance(1s);
  b.tick();
  EXPECT_EQ(b.service.status().elapsed_seconds, 1u);  // counted from the new start
}

std::string report_without_time(util::OrderedJson report) {
  EXPECT_TRUE(report.contains("generatedAtMillis"));
  report["generatedAtMillis"] = 0;
  return report.dump();
}

TEST(Report, BeforeAnyRun) {
  Bench b;
  b.clock.set_wall_millis(1'700'000'123'456);
  auto r = b.service.report();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_json().dump(),
            fmt::format(R"({{"schemaVersion":3,"appVersion":"{}","executableSha256":"{}",)"
                        R"("generatedAtMillis":1700000123456,"phase":"idle","remoteName":null,)"
                        R"("localRuntime":{{"platform":"macos","architecture":"x86_64",)"
                        R"("captureReady":true,"injectionReady":false}},"remoteRuntime":null,)"
                        R"("controlPath":null,"protocol":null,"elapsedSeconds":0,)"
                        R"("requiredSeconds":1800,"failure":null,"metrics":null,)"
                        R"("recoveryProbe":null}})",
                        diagnostics::APP_VERSION, ABC_SHA256));
  // Without a run the local runtime is built at each report.
  b.hooks->injection = true;
  EXPECT_EQ(b.service.report()->local_runtime.injection_ready, true);
}

TEST(Report, KeepsWhatTheRunsBeginChecked) {
  Bench b;
  ASSERT_TRUE(b.service.begin(SESSION));
  b.advance(7s);
  b.tick();
  // The session changes afterwards: the report still describes the run as it began.
  auto changed = session_view();
  changed.protocol = protocol_view(1, 9);
  changed.remote_runtime =
      runtime_view(RuntimePlatform::Macos, RuntimeArchitecture::Aarch64, false, false);
  b.transport->set_sessions({changed});
  b.hooks->capture = false;
  b.hooks->injection = true;
  b.advance(1s);
  b.tick();  // same connection: the run goes on

  auto r = b.service.report();
  ASSERT_TRUE(r);
  const auto windows = runtime_view(RuntimePlatform::Windows, RuntimeArchitecture::X86_64);
  EXPECT_EQ(report_without_time(r->to_json()),
            fmt::format(R"({{"schemaVersion":3,"appVersion":"{}","executableSha256":"{}",)"
                        R"("generatedAtMillis":0,"phase":"running","remoteName":"Office PC",)"
                        R"("localRuntime":{},"remoteRuntime":{},"controlPath":"macos_to_windows",)"
                        R"("protocol":{},"elapsedSeconds":8,"requiredSeconds":1800,)"
                        R"("failure":null,"metrics":{},)"
                        R"("recoveryProbe":null}})",
                        diagnostics::APP_VERSION, ABC_SHA256,
                        local_runtime_view(true, false).to_json().dump(), windows.to_json().dump(),
                        protocol_view(1, 7).to_json().dump(), metrics_with(1).to_json().dump()));
}

TEST(Report, FailsWithTheHashError) {
  Bench b("/nonexistent/marlune-program");
  auto r = b.service.report();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ERR_VALIDATION_LOCATE_EXE");
  // Everything else still works.
  EXPECT_TRUE(b.service.begin(SESSION));
}

}  // namespace
}  // namespace validation
