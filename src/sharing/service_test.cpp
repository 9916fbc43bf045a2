// The sharing state machine on a simulated desktop with a scripted transport and a fake
// clock: status, target selection, reconciliation, the reliable forwarder, edge entry, the
// return and the release.

#include <functional>

#include <gtest/gtest.h>

#include "sharing/test_support.hpp"

namespace sharing {
namespace {

using protocol::InputPayload;
using protocol::KeyboardKey;
using protocol::LockState;
using namespace std::chrono_literals;
using testing::SharingFixture;

InputPayload key(std::uint16_t usage, bool pressed) {
  return InputPayload{InputPayload::Key{KeyboardKey::hid(7, usage), pressed}};
}

std::vector<std::string> phases_emitted(const util::RecordingEventSink& events) {
  std::vector<std::string> out;
  for (const auto& status : events.named("sharing-status-changed")) {
    const std::string phase = status["phase"];
    if (out.empty() || out.back() != phase) out.push_back(phase);
  }
  return out;
}

class StatusTest : public SharingFixture {};

TEST_F(StatusTest, GoldenViewWithoutAndWithTarget) {
  EXPECT_EQ(service.status().to_json().dump(),
            R"({"phase":"local","active":false,"sessionId":null,"remoteDeviceId":null,)"
            R"("remoteName":null,"reliableEventsSent":0,"pointerEventsSent":0,"routeEpoch":0,)"
            R"("edgeArmed":false,"edgeDirection":null,"localMonitorId":null,"lastError":null,)"
            R"("layoutRevision":0,"configuredDeviceIds":[],"edgeMonitors":[],"edgeSegments":[]})");
  place_b_right();
  push_right();
  EXPECT_EQ(service.status().to_json().dump(),
            R"({"phase":"remote","active":true,"sessionId":"sess-b-0001",)"
            R"("remoteDeviceId":"dev-b","remoteName":"Peer dev-b","reliableEventsSent":0,)"
            R"("pointerEventsSent":0,"routeEpoch":1,"edgeArmed":true,"edgeDirection":"right",)"
            R"("localMonitorId":null,"lastError":null,"layoutRevision":1,)"
            R"("configuredDeviceIds":["dev-b"],)"
            R"("edgeMonitors":[{"x":0.0,"y":0.0,"width":1440.0,"height":900.0}],)"
            R"("edgeSegments":[{"direction":"right","normal":1439.0,"start":12.0,"end":888.0,)"
            R"("monitorIndex":0,"order":0,"deviceId":"dev-b"}]})");
}

TEST_F(StatusTest, EveryPhaseHasItsJsonAndLogName) {
  const std::pair<SharingPhase, std::pair<std::string_view, std::string_view>> cases[] = {
      {SharingPhase::local, {"local", "Local"}},
      {SharingPhase::entering, {"entering", "Entering"}},
      {SharingPhase::remote, {"remote", "Remote"}},
      {SharingPhase::returning, {"returning", "Returning"}},
      {SharingPhase::blocked, {"blocked", "Blocked"}},
  };
  for (const auto& [phase, names] : cases) {
    EXPECT_EQ(phase_name(phase), names.first);
    EXPECT_EQ(phase_log_name(phase), names.second);
  }
}

TEST(ShortId, KeepsEightCharactersUnlessTheyCutACharacter) {
  EXPECT_EQ(short_id("0123456789abcdef"), "01234567");
  EXPECT_EQ(short_id("abc"), "abc");
  EXPECT_EQ(short_id("01234567"), "01234567");
  // "é" takes bytes 8 and 9: the eighth byte does not end a character, so the id stays whole.
  EXPECT_EQ(short_id("0123456\xC3\xA9xyz"), "0123456\xC3\xA9xyz");
}

TEST(IdMatching, LooseAndCaseFoldedComparisons) {
  EXPECT_TRUE(ids_loosely_match(std::string("MQ-ABC"), "mq-abc"));
  EXPECT_TRUE(ids_loosely_match(std::string("mq-abc"), "mq-abcdef"));
  EXPECT_TRUE(ids_loosely_match(std::string("mq-abcdef"), "mq-abc"));
  EXPECT_FALSE(ids_loosely_match(std::string("mq-abd"), "mq-abc"));
  EXPECT_FALSE(ids_loosely_match(std::nullopt, "mq-abc"));
  EXPECT_TRUE(optional_id_equals(std::string("Laptop"), "laptop"));
  EXPECT_FALSE(optional_id_equals(std::string("Laptop"), "laptop2"));
  EXPECT_FALSE(target_left_layout(std::nullopt, {}));
  EXPECT_TRUE(target_left_layout(std::string("dev-b"), {}));
  EXPECT_TRUE(target_left_layout(std::string("dev-b"), {{"DEV-B", EdgeDirection::Left, 0}}));
  EXPECT_FALSE(target_left_layout(std::string("dev-b"), {{"dev-b", EdgeDirection::Left, 0}}));
}

TEST_F(StatusTest, EpochsAreNeverReusedEvenByAFailedSelection) {
  auto view = transport->add_session("sess-b-0001", "dev-b");
  ASSERT_TRUE(shared.select_target(view));
  EXPECT_EQ(service.status().route_epoch, 1u);
  ASSERT_TRUE(shared.select_target(view));
  EXPECT_EQ(service.status().route_epoch, 2u);

  auto no_generation = view;
  no_generation.generation.reset();
  EXPECT_EQ(shared.select_target(no_generation).error(), "ERR_SHARING_NO_EPOCH");
  auto no_sender = view;
  no_sender.session_id = "sess-gone";
  EXPECT_EQ(shared.select_target(no_sender).error(), "ERR_SHARING_POINTER_NOT_READY");
  // The failures left the target alone.
  EXPECT_EQ(service.status().route_epoch, 2u);
  EXPECT_EQ(service.status().session_id, "sess-b-0001");

  shared.reliable_events_sent_ = 7;
  shared.set_last_error("ERR_OLD");
  ASSERT_TRUE(shared.select_target(view));
  const SharingStatus s = service.status();
  EXPECT_EQ(s.route_epoch, 5u);
  EXPECT_EQ(s.reliable_events_sent, 0u);
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.phase, SharingPhase::local);
  EXPECT_FALSE(s.active);
}

TEST_F(StatusTest, ClearErrorEmitsAViewWithoutError) {
  shared.set_last_error("ERR_X");
  EXPECT_EQ(service.clear_error().last_error, std::nullopt);
  const auto emitted = events->named("sharing-status-changed");
  ASSERT_FALSE(emitted.empty());
  EXPECT_TRUE(emitted.back()["lastError"].is_null());
}

// Only a changed view is sent: each call below could have changed the status but leaves it
// as it was, and sends nothing; each change sends one event carrying the status as it now is.
TEST_F(StatusTest, StatusEventsFollowChangesOfTheView) {
  place_b_right();
  shared.emit_status();
  const auto sent = [&] { return events->named("sharing-status-changed"); };
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case unchanged[] = {
      {"a status without a change", [&] { shared.emit_status(); }},
      {"clearing no error", [&] { service.clear_error(); }},
      {"the same displays",
       [&] {
         service.reconcile_topology(monitors());
         run();
       }},
  };
  for (const auto& c : unchanged) {
    events->clear();
    c.call();
    EXPECT_TRUE(sent().empty()) << c.name;
  }
  const Case changes[] = {
      {"a failed route", [&] { shared.fail_route("ERR_X"); }},
      {"clearing its error", [&] { service.clear_error(); }},
      {"a second display",
       [&] {
         world->set_displays({platform::SimDisplay{1, {0, 0, 1440, 900}, 2880, 1800},
                              platform::SimDisplay{2, {1440, 0, 1280, 800}, 1280, 800}});
         service.reconcile_topology(monitors());
         run();
       }},
  };
  for (const auto& c : changes) {
    events->clear();
    c.call();
    ASSERT_EQ(sent().size(), 1u) << c.name;
    EXPECT_EQ(sent()[0], shared.status().to_json()) << c.name;
  }
}

TEST_F(StatusTest, ReconcileAbortsOnlyARouteTheDisplayChangeBroke) {
  place_b_right();
  push_right();
  ASSERT_EQ(service.status().phase, SharingPhase::remote);

  // Same rectangles: the route stays.
  service.reconcile_topology(monitors());
  run();
  EXPECT_EQ(service.status().phase, SharingPhase::remote);

  // A second display: the route is aborted and released.
  world->set_displays({platform::SimDisplay{1, {0, 0, 1440, 900}, 2880, 1800},
                       platform::SimDisplay{2, {1440, 0, 1280, 800}, 1280, 800}});
  service.reconcile_topology(monitors());
  run();
  SharingStatus s = service.status();
  EXPECT_EQ(s.phase, SharingPhase::local);
  EXPECT_EQ(s.last_error, "ERR_SHARING_TOPOLOGY_CHANGED");
  EXPECT_EQ(s.edge_monitors.size(), 2u);
  EXPECT_FALSE(capture->remote_control.load());
  EXPECT_EQ(transport->calls().back(), "cancel sess-b-0001 1");

  // A geometry error while idle only empties the segments and shows the message.
  world->set_displays({platform::SimDisplay{1, {0, 0, 1440, 900}, 2880, 1800},
                       platform::SimDisplay{2, {0, 0, 1440, 900}, 2880, 1800}});
  const auto calls = transport->calls().size();
  service.reconcile_topology(monitors());
  run();
  s = service.status();
  EXPECT_EQ(s.last_error, "overlapping or mirrored displays are not supported");
  EXPECT_FALSE(s.edge_armed);
  EXPECT_EQ(s.edge_monitors.size(), 2u);  // the last good rectangles stay
  EXPECT_EQ(transport->calls().size(), calls);
}

// The reliable forwarder: sequence numbers, state syncs and the queue.
class ForwarderTest : public SharingFixture {
 protected:
  void drain() { await(service.reliable_forwarder()->drain()); }
  void tick() { await(service.reliable_forwarder()->tick()); }
  ReliableForwarder& forwarder() { return *service.reliable_forwarder(); }
};

TEST_F(ForwarderTest, SequenceRunsOnAcrossRoutesAndStateSyncsFollowTheRoute) {
  place_b_right();
  push_right();
  auto fwd = service.forwarder();

  // No state sync before the route's first command.
  advance(1s);
  tick();
  EXPECT_TRUE(transport->sent().empty());

  ASSERT_TRUE(fwd->forward(key(0x04, true)));
  ASSERT_TRUE(fwd->forward_lock_state(LockState{true, false, false}));
  drain();
  advance(1s);
  tick();
  auto sent = transport->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].sequence, 1u);
  EXPECT_EQ(sent[0].payload, key(0x04, true));
  EXPECT_EQ(sent[0].timestamp_micros, std::uint64_t(clock.wall_micros() - 1'000'000));
  const InputPayload::StateSync with_caps{
      {KeyboardKey::hid(7, 0x04)}, {}, LockState{true, false, false}};
  EXPECT_EQ(sent[1].sequence, 2u);
  EXPECT_EQ(sent[1].payload, InputPayload{with_caps});
  // The periodic state sync carries the lock flags learnt from the lock-state command.
  EXPECT_EQ(sent[2].sequence, 3u);
  EXPECT_EQ(sent[2].payload, InputPayload{with_caps});
  EXPECT_EQ(service.status().reliable_events_sent, 3u);

  // A new route: the state starts empty, the sequence goes on.
  transport->report_return("sess-b-0001", EdgeDirection::Left, 0.5);
  shared.watch_tick();
  run();
  ASSERT_EQ(service.status().phase, SharingPhase::local);
  advance(1s);
  tick();  // the route is gone: nothing is sent
  EXPECT_EQ(transport->sent().size(), 3u);
  advance(400ms);
  world->set_cursor({700, 450});
  ASSERT_TRUE(fwd->observe_pointer(0, 0, 5, 0));  // leaves the edge: the latch ends
  push_right();
  ASSERT_EQ(service.status().phase, SharingPhase::remote);
  ASSERT_TRUE(fwd->forward(key(0x05, true)));
  drain();
  advance(1s);
  tick();
  sent = transport->sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3].sequence, 4u);
  EXPECT_EQ(sent[4].payload,
            (InputPayload{InputPayload::StateSync{{KeyboardKey::hid(7, 0x05)}, {}, std::nullopt}}));
  EXPECT_EQ(transport->calls().back(), "send sess-b-0001 2 5");
}

TEST_F(ForwarderTest, MissedTicksAreSkipped) {
  place_b_right();
  push_right();
  ASSERT_TRUE(service.forwarder()->forward(key(0x04, true)));
  drain();
  const auto first = forwarder().next_deadline();
  advance(5500ms);
  tick();
  tick();
  EXPECT_EQ(transport->sent().size(), 2u);  // one state sync, not five
  EXPECT_EQ(forwarder().next_deadline(), first + 5s);
}

// Outside a live route a tick would send nothing, so the forwarder keeps no timer then; woken
// by the route's first command it goes on with the grid instead of catching the ticks up.
TEST_F(ForwarderTest, ItWakesForTicksOnlyWhileARouteIsLive) {
  auto running = spawn_task(forwarder().run());
  run();
  EXPECT_FALSE(forwarder().next_wake());
  place_b_right();
  push_right();
  EXPECT_FALSE(forwarder().next_wake());  // remote, but no command of the route yet
  advance(5500ms);
  ASSERT_TRUE(service.forwarder()->forward(key(0x04, true)));
  run();
  ASSERT_EQ(transport->sent().size(), 1u);  // the key alone: no state sync caught up
  ASSERT_TRUE(forwarder().next_wake());
  EXPECT_EQ(*forwarder().next_wake(), forwarder().next_deadline());
  EXPECT_GT(forwarder().next_deadline(), clock.now());
  EXPECT_LE(forwarder().next_deadline(), clock.now() + 1s);

  transport->report_return("sess-b-0001", EdgeDirection::Left, 0.5);
  shared.watch_tick();
  run();
  ASSERT_EQ(service.status().phase, SharingPhase::local);
  EXPECT_FALSE(forwarder().next_wake());
  EXPECT_FALSE(running.ready());
}

TEST_F(ForwarderTest, TheCommandAfterAFullQueueAbortsTheRoute) {
  place_b_right();
  push_right();
  auto fwd = service.forwarder();
  for (std::size_t i = 0; i < RELIABLE_QUEUE_CAPACITY; ++i) {
    ASSERT_TRUE(fwd->forward(key(0x04, i % 2 == 0))) << i;
  }
  EXPECT_EQ(fwd->forward(key(0x04, true)).error(), "ERR_SHARING_QUEUE_FULL");
  EXPECT_FALSE(shared.remote_active_.load());
  EXPECT_FALSE(capture->remote_control.load());
  run();
  const SharingStatus s = service.status();
  EXPECT_EQ(s.phase, SharingPhase::local);
  EXPECT_EQ(s.last_error, "ERR_SHARING_QUEUE_FULL");
  // Commands of the aborted route are dropped, never sent.
  drain();
  EXPECT_TRUE(transport->sent().empty());
}

TEST_F(ForwarderTest, LocalInputIsDroppedAndFailuresEndTheRoute) {
  auto fwd = service.forwarder();
  EXPECT_TRUE(fwd->forward(key(0x04, true)));
  EXPECT_EQ(shared.queue().depth(), 0u);
  place_b_right();
  push_right();

  EXPECT_TRUE(fwd->forward_pointer(0, 0));
  EXPECT_TRUE(fwd->forward_pointer(3, -2));
  EXPECT_TRUE(fwd->forward(InputPayload{InputPayload::PointerMove{1, 1}}));
  auto pointer = transport->pointer("sess-b-0001");
  ASSERT_EQ(pointer->motions.size(), 2u);
  EXPECT_EQ(pointer->motions[0].epoch, 1u);
  EXPECT_EQ(service.status().pointer_events_sent, 2u);

  transport->set_send_error("ERR_TRANSPORT_NO_AUTHED_SESSION");
  ASSERT_TRUE(fwd->forward(key(0x04, true)));
  drain();
  run();
  EXPECT_EQ(service.status().last_error, "ERR_TRANSPORT_NO_AUTHED_SESSION");
  EXPECT_EQ(service.status().phase, SharingPhase::local);
}

TEST_F(ForwarderTest, APointerFailureAbortsWithItsTextButNeverReachesTheTap) {
  place_b_right();
  push_right();
  transport->pointer("sess-b-0001")->failure = "ERR_TRANSPORT_DATAGRAM: closed";
  EXPECT_TRUE(service.forwarder()->forward_pointer(4, 0));
  run();
  EXPECT_EQ(service.status().last_error, "ERR_TRANSPORT_DATAGRAM: closed");
  EXPECT_EQ(service.status().phase, SharingPhase::local);
}

TEST_F(ForwarderTest, AGoneServiceRefusesEveryOperation) {
  auto fwd = service.forwarder();
  { SharingService gone = std::move(service); }
  EXPECT_EQ(fwd->forward(key(0x04, true)).error(), "ERR_SHARING_STOPPED");
  EXPECT_EQ(fwd->forward_pointer(1, 0).error(), "ERR_SHARING_STOPPED");
  EXPECT_EQ(fwd->observe_pointer(0, 0, 1, 0).error(), "ERR_SHARING_STOPPED");
  EXPECT_EQ(fwd->abort("x").error(), "ERR_SHARING_STOPPED");
}

// Edge entry: the crossing, the checks around the handoff and the blocks after a failure.
class EntryTest : public SharingFixture {};

TEST_F(EntryTest, APushThroughThePlacedEdgeHandsThePointerOver) {
  place_b_right();
  push_right(12 + 876 * 0.25);
  EXPECT_EQ(transport->calls(), std::vector<std::string>{"begin sess-b-0001 1 left 0.25"});
  const SharingStatus s = service.status();
  EXPECT_EQ(s.phase, SharingPhase::remote);
  EXPECT_TRUE(s.active);
  EXPECT_TRUE(capture->remote_control.load());
  EXPECT_FALSE(shared.busy_.load());
  EXPECT_EQ(phases_emitted(*events), (std::vector<std::string>{"local", "entering", "remote"}));
  std::lock_guard lock(shared.armed_edge_mutex_);
  ASSERT_TRUE(shared.armed_edge_);
  EXPECT_EQ(shared.armed_edge_->direction, EdgeDirection::Right);
  EXPECT_DOUBLE_EQ(shared.armed_edge_->slot_ratio, 0.25);
}

TEST_F(EntryTest, NothingStartsWithoutASessionAPlacementOrAnOutwardPush) {
  // No live session at all.
  ASSERT_TRUE(configure({{"dev-b", EdgeDirection::Right, 0}}));
  push_right();
  EXPECT_TRUE(transport->calls().empty());
  // A session for another device: the placed one is not found.
  transport->add_session("sess-c-0001", "dev-c");
  push_right();
  EXPECT_TRUE(transport->calls().empty());
  // The placed device's session, but the push goes inward, or along the edge.
  transport->add_session("sess-b-0001", "dev-b");
  world->set_cursor({1439, 450});
  ASSERT_TRUE(service.forwarder()->observe_pointer(0, 0, -5, 0));
  ASSERT_TRUE(service.forwarder()->observe_pointer(0, 0, 0, 5));
  run();
  EXPECT_TRUE(transport->calls().empty());
  push_right();
  EXPECT_EQ(transport->calls().size(), 1u);
}

TEST_F(EntryTest, AHeldButtonBlocksTheEntryUntilItIsReleased) {
  place_b_right();
  world->set_button_down(0, true);
  push_right();
  EXPECT_TRUE(transport->calls().empty());
  world->set_button_down(0, false);
  push_right();
  EXPECT_EQ(service.status().phase, SharingPhase::remote);
}

TEST_F(EntryTest, ASlotWithoutItsPlacementFallsBackOnlyToASideWithOnePlacement) {
  transport->add_session("sess-b-0001", "dev-b");
  transport->add_session("sess-c-0001", "dev-c");
  // One placement whose order is not the crossed slot: the only placement is entered.
  shared.layout_.layout = EdgeLayout{1, {{"dev-b", EdgeDirection::Right, 1}}};
  service.reconcile_topology(monitors());
  push_right();
  EXPECT_EQ(service.status().remote_device_id, "dev-b");
}

TEST_F(EntryTest, AnEarlyFailureBlocksEntryFor200Milliseconds) {
  place_b_right();
  transport->set_supports_handoff(false);
  push_right();
  SharingStatus s = service.status();
  EXPECT_EQ(s.last_error, "ERR_SHARING_UNSUPPORTED_EDGE_HANDOFF");
  EXPECT_EQ(s.session_id, std::nullopt);
  EXPECT_EQ(s.phase, SharingPhase::local);
  transport->set_supports_handoff(true);
  advance(199ms);
  push_right();
  EXPECT_TRUE(transport->calls().empty());
  advance(1ms);
  push_right();
  EXPECT_EQ(transport->calls().size(), 1u);
  EXPECT_EQ(service.status().phase, SharingPhase::remote);
}

TEST_F(EntryTest, ARefusedHandoffIsReleasedAndReported) {
  place_b_right();
  transport->script_handoffs({"ERR_TRANSPORT_HANDOFF_REJECTED: busy"});
  push_right();
  const SharingStatus s = service.status();
  EXPECT_EQ(s.phase, SharingPhase::local);
  EXPECT_EQ(s.last_error, "ERR_TRANSPORT_HANDOFF_REJECTED: busy");
  EXPECT_EQ(s.session_id, std::nullopt);
  EXPECT_EQ(transport->calls(),
            (std::vector<std::string>{"begin sess-b-0001 1 left 0.5", "cancel sess-b-0001 1"}));
  EXPECT_EQ(phases_emitted(*events),
            (std::vector<std::string>{"local", "entering", "returning", "local"}));
}

TEST_F(EntryTest, DisplaysMovedDuringTheHandoffEndTheAttempt) {
  place_b_right();
  transport->hold_handoffs(true);
  push_right();
  world->set_displays({platform::SimDisplay{1, {0, 0, 1280, 900}, 2560, 1800}});
  transport->release_handoff();
  run();
  EXPECT_EQ(service.status().last_error, "ERR_HANDOFF_DISPLAY_CHANGED");
  EXPECT_EQ(service.status().phase, SharingPhase::local);
  EXPECT_FALSE(capture->remote_control.load());
}

TEST_F(EntryTest, TheReturnLatchAndTheReleaseBlockHoldBackTheNextEntry) {
  place_b_right();
  push_right();
  transport->report_return("sess-b-0001", EdgeDirection::Left, 0.5);
  shared.watch_tick();
  run();
  ASSERT_EQ(service.status().phase, SharingPhase::local);
  const auto begins = [&] { return transport->calls().size() - 2; };  // begin, cancel

  // Standing on the edge: latched until more than 600 ms have passed.
  advance(600ms);
  push_right();
  EXPECT_EQ(begins(), 0u);
  advance(1ms);
  push_right();
  EXPECT_EQ(begins(), 1u);
  EXPECT_EQ(service.status().phase, SharingPhase::remote);

  // After the next release, leaving the edge ends the latch, but the 350 ms block holds.
  transport->report_return("sess-b-0001", EdgeDirection::Left, 0.5);
  shared.watch_tick();
  run();
  world->set_cursor({700, 450});
  ASSERT_TRUE(service.forwarder()->observe_pointer(0, 0, 5, 0));
  advance(349ms);
  push_right();
  EXPECT_EQ(begins(), 2u);  // the second cancel, no begin
  advance(1ms);
  push_right();
  EXPECT_EQ(service.status().phase, SharingPhase::remote);
}

// The return, the release and the ways out of remote mode.
class ReturnTest : public SharingFixture {};

TEST_F(ReturnTest, TheReturnPutsThePointerAtTheReportedPlaceOfTheSlot) {
  struct Case {
    double width;        // of the right-hand display
    std::size_t count;   // devices on the right side
    double enter_y;      // where the pointer leaves
    double report;       // the peer's ratio within the slot
    platform::Point at;  // where the pointer comes back
  };
  // Right side from 12 to 888 (876 long); the inset is min(24, display width - 1).
  const Case cases[] = {
      {1440, 1, 450, 0.5, {1415, 450}},
      {1440, 3, 887, 1.0, {1415, 887}},              // (2 + 1) / 3: end - 1
      {1440, 2, 100, 0.5, {1415, 12 + 876 * 0.25}},  // 0.5 of slot 0 of two
      {10, 1, 450, 0.5, {1449 - 9, 450}},            // a second display 10 points wide
      {25, 1, 450, 0.0, {1464 - 24, 12}},            // 25 points wide
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "width " << c.width << " count " << c.count);
    std::vector<platform::SimDisplay> screens{
        platform::SimDisplay{1, {0, 0, 1440, 900}, 2880, 1800}};
    if (c.width != 1440) {
      screens.push_back(
          platform::SimDisplay{2, {1440, 0, c.width, 900}, std::uint64_t(c.width), 900});
    }
    world->set_displays(screens);
    std::vector<EdgePlacement> placements;
    for (std::size_t i = 0; i < c.count; ++i) {
      const std::string device = "dev-" + std::to_string(i);
      transport->add_session("sess-" + device, device);
      placements.push_back({device, EdgeDirection::Right, i});
    }
    ASSERT_TRUE(configure(placements));
    const double edge = c.width == 1440 ? 1439 : 1439 + c.width;
    world->set_cursor({edge, c.enter_y});
    ASSERT_TRUE(service.forwarder()->observe_pointer(0, 0, 5, 0));
    run();
    auto target = shared.current_target();
    ASSERT_TRUE(target);
    transport->report_return(target->session_id, EdgeDirection::Left, c.report);
    shared.watch_tick();
    run();
    EXPECT_EQ(service.status().phase, SharingPhase::local);
    EXPECT_EQ(service.status().last_error, std::nullopt);
    EXPECT_NEAR(world->cursor().x, c.at.x, 1e-9);
    EXPECT_NEAR(world->cursor().y, c.at.y, 1e-9);
    // Off the edge and past the blocks for the next case.
    advance(1s);
    world->set_cursor({100, 450});
    ASSERT_TRUE(service.forwarder()->observe_pointer(0, 0, 1, 0));
  }
}

TEST_F(ReturnTest, AReportThroughTheWrongEdgeIsConsumedAndIgnored) {
  place_b_right();
  push_right();
  transport->report_return("sess-b-0001", EdgeDirection::Right, 0.5);
  transport->report_return("sess-b-0001", EdgeDirection::Left, 1.5);
  shared.watch_tick();
  shared.watch_tick();
  run();
  EXPECT_EQ(service.status().phase, SharingPhase::remote);
  EXPECT_FALSE(transport->take_return_edge("sess-b-0001"));
  // The next motion sees a good report and returns at once.
  transport->report_return("sess-b-0001", EdgeDirection::Left, 0.5);
  EXPECT_TRUE(service.forwarder()->forward_pointer(-3, 0));
  EXPECT_FALSE(shared.remote_active_.load());
  run();
  EXPECT_EQ(service.status().phase, SharingPhase::local);
  EXPECT_TRUE(transport->pointer("sess-b-0001")->motions.empty());
}

TEST_F(ReturnTest, AFailedPeerReleaseIsReportedButTheRouteStillEnds) {
  place_b_right();
  push_right();
  events->clear();
  transport->set_cancel_error("ERR_TRANSPORT_NO_RELEASE_CREDENTIAL");
  transport->report_return("sess-b-0001", EdgeDirection::Left, 0.5);
  shared.watch_tick();
  run();
  const SharingStatus s = service.status();
  EXPECT_EQ(s.phase, SharingPhase::local);
  EXPECT_EQ(s.session_id, std::nullopt);
  EXPECT_EQ(s.last_error, "ERR_TRANSPORT_RELEASE_TIMEOUT: ERR_TRANSPORT_NO_RELEASE_CREDENTIAL");
  // Returning is shown with the target still named, then local without it.
  const auto emitted = events->named("sharing-status-changed");
  ASSERT_GE(emitted.size(), 2u);
  EXPECT_EQ(emitted.front()["phase"], "returning");
  EXPECT_EQ(emitted.front()["sessionId"], "sess-b-0001");
  EXPECT_EQ(emitted.back()["phase"], "local");
  EXPECT_TRUE(emitted.back()["sessionId"].is_null());
  EXPECT_EQ(world->cursor(), (platform::Point{1415, 450}));  // the warp still happens
}

TEST_F(ReturnTest, AnAbortWhoseRouteWasReplacedReleasesNothing) {
  place_b_right();
  push_right();
  shared.abort_route("ERR_CAPTURE_TAP_DISABLED");
  EXPECT_TRUE(shared.busy_.load());
  // A new route is chosen before the release task runs.
  ASSERT_TRUE(shared.select_target(*transport->authenticated_session("sess-b-0001")));
  run();
  EXPECT_FALSE(shared.busy_.load());
  EXPECT_EQ(service.status().route_epoch, 2u);
  EXPECT_EQ(transport->calls(), std::vector<std::string>{"begin sess-b-0001 1 left 0.5"});
}

TEST_F(ReturnTest, TheWatcherTakesInputBackFromADeadOrUnwillingPeer) {
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"session closed", [&] { transport->remove_session("sess-b-0001"); }},
      {"lease given up", [&] { transport->drop_lease(); }},
      {"tap ended", [&] { capture->set_tap_ready(false); }},
      {"capture left remote control", [&] { capture->macos_set_remote_control(false); }},
  };
  for (const auto& [name, breaks] : cases) {
    SCOPED_TRACE(name);
    capture->set_tap_ready(true);
    transport->add_session("sess-b-0001", "dev-b");
    if (service.status().layout_revision == 0) place_b_right();
    advance(1s);
    world->set_cursor({100, 450});
    ASSERT_TRUE(service.forwarder()->observe_pointer(0, 0, 1, 0));
    push_right();
    ASSERT_EQ(service.status().phase, SharingPhase::remote);
    shared.watch_tick();
    EXPECT_TRUE(shared.remote_active_.load());
    breaks();
    shared.watch_tick();
    EXPECT_FALSE(shared.remote_active_.load());
    EXPECT_FALSE(capture->suppression.load());
    run();
    EXPECT_EQ(service.status().phase, SharingPhase::local);
    EXPECT_EQ(service.status().last_error, "ERR_CAPTURE_OR_REMOTE_DISCONNECTED");
  }
}

// Outside remote mode a pass has nothing to look at: the watcher sleeps on its signal instead
// of waking every 100 ms, and leaves it when remote mode begins.
TEST_F(ReturnTest, TheWatcherSleepsUntilRemoteModeBegins) {
  auto watching = spawn_task(watch_leave_remote(service.shared(), clock));
  run();
  EXPECT_EQ(shared.watcher_wake_->waiting(), 1u);
  place_b_right();
  run();
  EXPECT_EQ(shared.watcher_wake_->waiting(), 1u);
  push_right();
  ASSERT_TRUE(shared.remote_active_.load());
  EXPECT_EQ(shared.watcher_wake_->waiting(), 0u);  // on its 100 ms grid now
  EXPECT_FALSE(watching.ready());
}

TEST_F(ReturnTest, ATapThatEndsDuringTheHandoffGivesLocalInputOnTheNextWatcherPass) {
  place_b_right();
  transport->hold_handoffs(true);
  push_right();
  capture->set_tap_ready(false);
  transport->release_handoff();
  run();
  shared.watch_tick();
  EXPECT_FALSE(shared.remote_active_.load());
  EXPECT_TRUE(world->associated());
  run();
  EXPECT_EQ(service.status().phase, SharingPhase::local);
  EXPECT_EQ(service.status().last_error, "ERR_CAPTURE_OR_REMOTE_DISCONNECTED");
}

// Direct control and its stop.
class DirectControlTest : public SharingFixture {
 protected:
  void SetUp() override { (void)testing::read_app_log(); }
  std::expected<SharingStatus, std::string> start_b() {
    return await(service.start_remote_control("sess-b-0001", *capture_service, *permissions));
  }
  using Result = Pending<std::expected<SharingStatus, std::string>>;
  Result spawn_start(std::string session) {
    return spawn_task(
        service.start_remote_control(std::move(session), *capture_service, *permissions));
  }
  Result spawn_stop() { return spawn_task(service.stop_remote_control(*capture_service)); }
  static bool ready(const Result& r) { return r.ready(); }
};

TEST_F(DirectControlTest, ThePlacementRulesChooseTheWayBack) {
  struct Case {
    std::string name;
    std::vector<EdgePlacement> placements;
    std::string entry_edge;  // asked of the peer
    EdgeDirection side;      // armed here
    std::uint64_t order, count;
    std::string log;  // the line logged, if any
  };
  const Case cases[] = {
      {"the device's own slot",
       {{"dev-a", EdgeDirection::Right, 0}, {"dev-b", EdgeDirection::Right, 1}},
       "left",
       EdgeDirection::Right,
       1,
       2,
       ""},
      {"ids differing in case",
       {{"DEV-B", EdgeDirection::Left, 0}, {"dev-z", EdgeDirection::Right, 0}},
       "right",
       EdgeDirection::Left,
       0,
       1,
       ""},
      {"an id the device id is a prefix of",
       {{"dev-bx", EdgeDirection::Right, 0}, {"dev-z", EdgeDirection::Right, 1}},
       "left",
       EdgeDirection::Right,
       0,
       2,
       ""},
      {"the only placement, of another device",
       {{"dev-z", EdgeDirection::Top, 0}},
       "bottom",
       EdgeDirection::Top,
       0,
       1,
       "event=direct_control_single_placement_matched session=sess-b-0 direction=Top "
       "entry_edge=Bottom"},
      {"several placements, none of the device",
       {{"dev-y", EdgeDirection::Bottom, 0}, {"dev-z", EdgeDirection::Right, 0}},
       "right",
       EdgeDirection::Left,
       0,
       1,
       "event=direct_control_segment_matched session=sess-b-0 direction=Left "
       "entry_edge=Right"},
  };
  transport->add_session("sess-b-0001", "dev-b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(configure(c.placements));
    const auto calls = transport->calls().size();
    auto started = start_b();
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->phase, SharingPhase::remote);
    EXPECT_TRUE(started->active);
    EXPECT_EQ(transport->calls().back(),
              fmt::format("begin sess-b-0001 {} {} 0.5", started->route_epoch, c.entry_edge));
    {
      std::lock_guard lock(shared.armed_edge_mutex_);
      ASSERT_TRUE(shared.armed_edge_);
      EXPECT_EQ(shared.armed_edge_->direction, c.side);
      EXPECT_EQ(shared.armed_edge_->order, c.order);
      EXPECT_EQ(shared.armed_edge_->count, c.count);
      EXPECT_EQ(shared.armed_edge_->return_ratio, 0.5);
    }
    if (!c.log.empty()) {
      EXPECT_NE(testing::read_app_log().find(c.log), std::string::npos);
    }
    EXPECT_GT(transport->calls().size(), calls);
  }
  EXPECT_NE(testing::read_app_log().find("event=sharing_activated session=sess-b-0 epoch="),
            std::string::npos);
}

TEST_F(DirectControlTest, WithoutAnyPlacementNothingIsHandedOver) {
  transport->add_session("sess-b-0001", "dev-b");
  const auto refused = [&](const char* when) {
    auto started = start_b();
    ASSERT_FALSE(started) << when << ": handed over";
    EXPECT_EQ(started.error(), "ERR_SHARING_NO_PLACEMENT") << when;
    EXPECT_EQ(service.status().phase, SharingPhase::local) << when;
  };
  refused("no layout");
  // A display change stores every side's exposed edges, placed or not.
  service.reconcile_topology(monitors());
  refused("no layout, after a display change");
  ASSERT_TRUE(configure({}));
  refused("an empty layout");
  service.reconcile_topology(monitors());
  refused("an empty layout, after a display change");
  EXPECT_EQ(service.status().session_id, std::nullopt);
  for (const auto& call : transport->calls()) EXPECT_FALSE(call.starts_with("begin")) << call;
  EXPECT_EQ(
      await(service.start_remote_control("sess-none", *capture_service, *permissions)).error(),
      "ERR_SHARING_NOT_AUTHED");
  transport->set_supports_handoff(false);
  EXPECT_EQ(start_b().error(), "ERR_SHARING_UNSUPPORTED_VERSION");
}

TEST_F(DirectControlTest, ANewerStartCancelsOneWaitingForItsHandoff) {
  place_b_right();
  transport->add_session("sess-c-0001", "dev-c");
  ASSERT_TRUE(configure({{"dev-b", EdgeDirection::Right, 0}, {"dev-c", EdgeDirection::Left, 0}}));
  transport->hold_handoffs(true);
  auto first = spawn_start("sess-b-0001");
  run();
  auto second = spawn_start("sess-c-0001");
  run();
  EXPECT_FALSE(ready(first));
  transport->release_handoff();
  run();
  ASSERT_TRUE(ready(first));
  EXPECT_EQ(first.get().error(), "ERR_SHARING_CANCELLED");
  transport->release_handoff();
  run();
  ASSERT_TRUE(ready(second));
  auto status = second.get();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->session_id, "sess-c-0001");
  EXPECT_EQ(status->phase, SharingPhase::remote);
}

TEST_F(DirectControlTest, AStopDuringTheHandoffGivesInputBackAtOnce) {
  place_b_right();
  transport->hold_handoffs(true);
  auto start = spawn_start("sess-b-0001");
  run();
  auto stop = spawn_stop();
  auto second_stop = spawn_stop();
  run();
  // Local input is back before the start lets go of the route.
  EXPECT_FALSE(shared.remote_active_.load());
  EXPECT_FALSE(capture->remote_control.load());
  EXPECT_FALSE(ready(stop));
  // The other stop did not wait.
  ASSERT_TRUE(ready(second_stop));
  EXPECT_TRUE(second_stop.get());
  transport->release_handoff();
  run();
  ASSERT_TRUE(ready(start));
  EXPECT_EQ(start.get().error(), "ERR_SHARING_CANCELLED");
  ASSERT_TRUE(ready(stop));
  auto stopped = stop.get();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->phase, SharingPhase::local);
  EXPECT_NE(testing::read_app_log().find("event=sharing_deactivated"), std::string::npos);
}

TEST_F(DirectControlTest, StartingAgainReleasesTheRouteAndHandsOverAfresh) {
  place_b_right();
  auto first = start_b();
  ASSERT_TRUE(first) << first.error();
  events->clear();
  auto again = start_b();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->route_epoch, first->route_epoch + 1);
  EXPECT_EQ(phases_emitted(*events),
            (std::vector<std::string>{"returning", "local", "entering", "remote"}));
  auto stopped = await(service.stop_remote_control(*capture_service));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->phase, SharingPhase::local);
  EXPECT_FALSE(capture->remote_control.load());
  // A stop with nothing routed still answers the status.
  EXPECT_TRUE(await(service.stop_remote_control(*capture_service)));
}

// Layout application and edge arming.
class LayoutTest : public SharingFixture {
 protected:
  std::expected<SharingStatus, std::string> apply(std::uint64_t revision,
                                                  std::vector<EdgePlacement> placements) {
    return await(service.configure_layout(EdgeLayout{revision, std::move(placements)}, monitors()));
  }
};

TEST_F(LayoutTest, RevisionsOnlyGrow) {
  const std::vector<EdgePlacement> one{{"dev-b", EdgeDirection::Right, 0}};
  ASSERT_TRUE(apply(4, one));
  const auto emitted = events->events().size();
  // The same layout again: the status, nothing stored or emitted.
  auto same = apply(4, one);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->layout_revision, 4u);
  EXPECT_EQ(events->events().size(), emitted);
  EXPECT_EQ(apply(4, {{"dev-b", EdgeDirection::Left, 0}}).error(), "ERR_LAYOUT_REVISION_OUTDATED");
  EXPECT_EQ(apply(3, one).error(), "ERR_LAYOUT_REVISION_OUTDATED");
  EXPECT_EQ(apply(0, one).error(), "ERR_LAYOUT_INVALID_REVISION");
  EXPECT_EQ(service.status().configured_device_ids, std::vector<std::string>{"dev-b"});
  // A geometry that cannot be built stores nothing.
  world->set_displays({platform::SimDisplay{1, {0, 0, 1440, 900}, 2880, 1800},
                       platform::SimDisplay{2, {0, 0, 1440, 900}, 2880, 1800}});
  EXPECT_EQ(apply(5, one).error(), "overlapping or mirrored displays are not supported");
  EXPECT_EQ(service.status().layout_revision, 4u);
}

TEST_F(LayoutTest, AnEmptyLayoutTakesTheRouteAwayAndClearsTheGeometry) {
  place_b_right();
  push_right();
  auto empty = apply(2, {});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->phase, SharingPhase::local);
  EXPECT_EQ(empty->session_id, std::nullopt);
  EXPECT_FALSE(empty->edge_armed);
  EXPECT_TRUE(empty->edge_monitors.empty());
  EXPECT_TRUE(empty->edge_segments.empty());
  EXPECT_EQ(transport->calls().back(), "cancel sess-b-0001 1");
}

TEST_F(LayoutTest, MovingTheControlledDeviceKeepsTheRouteAndItsEdge) {
  place_b_right();
  push_right();
  auto moved = apply(2, {{"dev-b", EdgeDirection::Top, 0}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->phase, SharingPhase::remote);
  EXPECT_EQ(moved->edge_direction, EdgeDirection::Right);
  auto dropped = apply(3, {{"dev-c", EdgeDirection::Top, 0}});
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->phase, SharingPhase::local);
  EXPECT_EQ(dropped->configured_device_ids, std::vector<std::string>{"dev-c"});
}

TEST_F(LayoutTest, ArmingRenumbersTheSidesAndAppendsTheDevice) {
  using P = EdgePlacement;
  const auto L = EdgeDirection::Left, R = EdgeDirection::Right, T = EdgeDirection::Top;
  struct Case {
    std::string name;
    std::vector<P> before;
    EdgeDirection side;
    std::vector<P> after;
  };
  const Case cases[] = {
      {"from the right side to the left",
       {{"a", R, 0}, {"dev-b", R, 1}, {"c", R, 2}, {"d", L, 0}},
       L,
       {{"a", R, 0}, {"c", R, 1}, {"d", L, 0}, {"dev-b", L, 1}}},
      {"onto a side with a gap",
       {{"a", L, 0}, {"dev-b", L, 1}, {"c", L, 2}},
       L,
       {{"a", L, 0}, {"c", L, 1}, {"dev-b", L, 2}}},
      {"again on its own side: the last slot",
       {{"a", R, 0}, {"dev-b", R, 1}, {"c", R, 2}},
       R,
       {{"a", R, 0}, {"c", R, 1}, {"dev-b", R, 2}}},
      {"a first placement", {}, T, {{"dev-b", T, 0}}},
  };
  transport->add_session("sess-b-0001", "dev-b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t revision = service.status().layout_revision + 1;
    ASSERT_TRUE(apply(revision, c.before));
    auto armed = await(service.arm_edge("sess-b-0001", c.side, monitors()));
    ASSERT_TRUE(armed) << armed.error();
    EXPECT_EQ(armed->layout_revision, revision + 1);
    std::lock_guard lock(shared.layout_mutex_);
    EXPECT_EQ(shared.layout_.layout.placements, c.after);
  }
}

TEST_F(LayoutTest, ArmingFailsWithoutAnAuthenticatedDeviceOrRoomOnTheSide) {
  const auto T = EdgeDirection::Top;
  EXPECT_EQ(await(service.arm_edge("sess-b-0001", T, monitors())).error(),
            "ERR_SHARING_NOT_AUTHED");
  transport->add_session("sess-b-0001", "dev-b").remote_device_id.reset();
  EXPECT_EQ(await(service.arm_edge("sess-b-0001", T, monitors())).error(),
            "ERR_SHARING_NO_DEVICE_IDENTITY");
  transport->add_session("sess-b-0001", "dev-b");
  ASSERT_TRUE(apply(1, {{"a", T, 0}, {"b", T, 1}, {"c", T, 2}, {"d", T, 3}}));
  EXPECT_EQ(await(service.arm_edge("sess-b-0001", T, monitors())).error(),
            "ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED");
  EXPECT_EQ(service.status().layout_revision, 1u);
}

}  // namespace
}  // namespace sharing
