// Edge sharing between two instances over loopback QUIC: A's pointer pushed out through its
// right edge reaches B, A's keys reach B's desktop in order, B's push back through its left
// edge brings A's pointer back where it left, and every way a route ends leaves nothing held
// on B and this machine's input local.

#include <cstdio>

#include "platform/quic/testing.hpp"
#include "sharing_pair.hpp"

namespace sharing_pair {
namespace {

using platform::event_type::FLAGS_CHANGED;
using platform::event_type::KEY_DOWN;
using platform::event_type::KEY_UP;
using sharing::SharingPhase;

/// The key events posted to a desktop: type and virtual key code.
std::vector<std::pair<std::uint32_t, std::int64_t>> key_posts(
    const std::vector<platform::SimPost>& posts) {
  std::vector<std::pair<std::uint32_t, std::int64_t>> out;
  for (const auto& p : posts) {
    const auto t = p.event.type;
    if (t == KEY_DOWN || t == KEY_UP || t == FLAGS_CHANGED)
      out.emplace_back(t, p.event.integer_field(platform::field::KEY_CODE));
  }
  return out;
}

using SharingOverQuic = SharingPair;

// Stepped: the forwarder and watcher run when the test says. Real clock: they run as in the
// program, on their own timers beside the capture threads.
class CrossingAndReturn : public SharingPair, public ::testing::WithParamInterface<bool> {
 public:
  CrossingAndReturn() : SharingPair(GetParam()) {}
};

TEST_P(CrossingAndReturn, TypingReachesBInOrderAndThePointerComesBackWhereItLeft) {
  const auto session = connect();
  place_b_in_second_right_slot();

  // Three quarters down A's right side (12 to 1068) is the middle of its second slot, so B
  // takes the pointer half-way along its left edge, inset from the edge line.
  cross_right(804);
  const auto remote = a_.status();
  EXPECT_EQ(remote.session_id, session);
  EXPECT_EQ(remote.edge_direction, sharing::EdgeDirection::Right);
  EXPECT_TRUE(remote.active);
  EXPECT_EQ(b_.world->cursor().x, 32);
  EXPECT_EQ(b_.world->cursor().y, 540);

  // Typing on A's tap: the tap swallows it and B's desktop gets it, in order.
  const auto typed_from = b_.world->posts().size();
  shift(true);
  a_.world->push_key(key::S, true);
  a_.world->push_key(key::S, false);
  shift(false);
  a_.world->push_key(key::D, true);
  a_.world->push_key(key::F, true);
  a_.world->push_key(key::D, false);
  a_.world->push_key(key::F, false);
  const std::vector<std::pair<std::uint32_t, std::int64_t>> expected = {
      {FLAGS_CHANGED, key::SHIFT},
      {KEY_DOWN, key::S},
      {KEY_UP, key::S},
      {FLAGS_CHANGED, key::SHIFT},
      {KEY_DOWN, key::D},
      {KEY_DOWN, key::F},
      {KEY_UP, key::D},
      {KEY_UP, key::F},
  };
  auto typed = [&] {
    auto posts = b_.world->posts();
    posts.erase(posts.begin(), posts.begin() + static_cast<std::ptrdiff_t>(typed_from));
    return key_posts(posts);
  };
  ASSERT_TRUE(forward_until([&] { return typed().size() >= expected.size(); }))
      << typed().size() << " key events on B";
  EXPECT_EQ(typed(), expected);
  EXPECT_TRUE(b_.held().empty());
  // The lock flags capture sends as remote control begins, then one event per key (and on the
  // real clock the forwarder's state sync every second).
  if (stepped_) {
    EXPECT_EQ(a_.status().reliable_events_sent, expected.size() + 1);
  }
  for (const auto& p : b_.world->posts()) {
    if (p.event.type == KEY_DOWN && p.event.integer_field(platform::field::KEY_CODE) == key::S) {
      EXPECT_TRUE(p.event.flags & platform::event_flag::SHIFT) << "S typed with Shift held";
    }
  }
  for (const auto& v : a_.world->verdicts()) {
    if (v.event.type == KEY_DOWN) {
      EXPECT_EQ(v.verdict, platform::TapVerdict::swallow);
    }
  }

  // B's pointer goes up to a quarter of its left side and pushes out through it. B counts
  // its return edge only some time after the handoff.
  std::this_thread::sleep_until(entered_at_ + 500ms);
  a_.world->push_move(-32, -264);
  ASSERT_TRUE(wait_until([&] { return b_.world->cursor().y == 276; }));
  ASSERT_TRUE(watch_until([&] { return local_again(); })) << a_.status().to_json().dump();

  // The quarter of B's side is a quarter into A's second slot: (1 + 0.25) / 2 of A's side,
  // 24 points in from its edge line.
  EXPECT_EQ(a_.world->cursor().x, 1895);
  EXPECT_EQ(a_.world->cursor().y, 672);
  EXPECT_FALSE(a_.status().last_error) << *a_.status().last_error;
  EXPECT_TRUE(b_.held().empty());

  // Back home the pointer is A's again: the same push no longer goes anywhere.
  a_.world->push_move(-10, 0);
  EXPECT_TRUE(wait_until([&] { return a_.world->cursor().x == 1885; }));
  EXPECT_EQ(a_.status().phase, SharingPhase::local);
}

INSTANTIATE_TEST_SUITE_P(Modes, CrossingAndReturn, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "Stepped" : "RealClock");
});

// Keys B has no code to post (PrintScreen, F21, Browser Back) end nothing and arrive nowhere;
// the keys after them do. A's capture keeps them (X11 names every key, as here on A's tap); a
// peer whose capture sends them anyway finds them refused by B.
TEST_F(SharingOverQuic, KeysBCannotPostEndNothingAndTheNextKeysArrive) {
  connect();
  const auto generation = b_.transport->authenticated_session(*b_.authenticated())->generation;
  place_b_in_second_right_slot();
  cross_right(804);
  // The lock state capture sends as remote control begins.
  ASSERT_TRUE(forward_until([&] { return a_.status().reliable_events_sent == 1; }));
  const auto typed_from = b_.world->posts().size();
  const auto sent_before = a_.status().reliable_events_sent;
  for (std::uint16_t usage : {0x46, 0x70}) {
    for (bool down : {true, false}) {
      platform::PlatformEvent e;
      e.type = down ? KEY_DOWN : KEY_UP;
      e.hid = platform::HidUsage{7, usage};
      a_.world->push(e);
    }
  }
  auto forwarder = a_.sharing->forwarder();
  for (bool down : {true, false}) {
    ASSERT_TRUE(forwarder->forward(
        {protocol::InputPayload::Key{protocol::KeyboardKey::hid(12, 0x224), down}}));
  }
  a_.world->push_key(key::S, true);
  a_.world->push_key(key::S, false);
  auto typed = [&] {
    auto posts = b_.world->posts();
    posts.erase(posts.begin(), posts.begin() + static_cast<std::ptrdiff_t>(typed_from));
    return key_posts(posts);
  };
  ASSERT_TRUE(forward_until([&] { return typed().size() >= 2; })) << a_.status().to_json().dump();
  EXPECT_EQ(typed(), (std::vector<std::pair<std::uint32_t, std::int64_t>>{{KEY_DOWN, key::S},
                                                                          {KEY_UP, key::S}}));
  EXPECT_EQ(a_.status().reliable_events_sent, sent_before + 4) << "Browser Back and S, twice";
  EXPECT_EQ(a_.status().phase, SharingPhase::remote);
  EXPECT_FALSE(a_.status().last_error);
  ASSERT_TRUE(b_.authenticated());
  EXPECT_EQ(b_.transport->authenticated_session(*b_.authenticated())->generation, generation)
      << "the same session";
  EXPECT_TRUE(b_.held().empty());
}

struct EndCase {
  const char* name;
  std::function<void(SharingPair&, const std::string& session)> end;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

// Each way out, stepped and on the real clock.
class RouteEnds : public SharingPair,
                  public ::testing::WithParamInterface<std::tuple<EndCase, bool>> {
 public:
  RouteEnds() : SharingPair(std::get<1>(GetParam())) {}
};

TEST_P(RouteEnds, NothingStaysHeldOnBAndInputIsLocal) {
  const auto session = connect();
  place_b_in_second_right_slot();
  cross_right(804);
  const auto epoch = a_.status().route_epoch;
  hold_three();

  std::get<0>(GetParam()).end(*this, session);
  EXPECT_TRUE(watch_until([&] { return local_again(); })) << a_.status().to_json().dump();
  EXPECT_TRUE(wait_until([&] { return b_.held().empty(); }, 10s))
      << b_.held().count() << " still held on B";
  EXPECT_FALSE(a_.transport->holds_input_lease(session, epoch));
}

const EndCase END_CASES[] = {
    {"Return",
     [](SharingPair& t, const std::string&) {
       std::this_thread::sleep_until(t.entered_at_ + 500ms);
       t.a_.world->push_move(-40, 0);
     }},
    {"Stop",
     [](SharingPair& t, const std::string&) {
       auto stopped = t.run(t.a_.sharing->stop_remote_control(*t.a_.capture));
       ASSERT_TRUE(stopped) << stopped.error();
       EXPECT_EQ(stopped->phase, SharingPhase::local);
     }},
    {"EmergencyEscape",
     [](SharingPair& t, const std::string&) {
       for (int i = 0; i < 3; ++i) {
         t.a_.world->push_key(key::ESCAPE, true);
         t.a_.world->push_key(key::ESCAPE, false);
       }
       ASSERT_TRUE(wait_until([&] { return t.a_.status().last_error.has_value(); }));
       EXPECT_EQ(t.a_.status().last_error, "ERR_USER_EMERGENCY_STOP");
     }},
    {"SessionLost",
     [](SharingPair& t, const std::string&) {
       ASSERT_TRUE(t.b_.transport->disconnect_blocking(*t.b_.authenticated()));
       ASSERT_TRUE(t.watch_until([&] { return t.a_.status().last_error.has_value(); }));
       EXPECT_EQ(t.a_.status().last_error, "ERR_CAPTURE_OR_REMOTE_DISCONNECTED");
     }},
};

INSTANTIATE_TEST_SUITE_P(Ends, RouteEnds,
                         ::testing::Combine(::testing::ValuesIn(END_CASES), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Stepped" : "RealClock");
                         });

// The way home when the peer stops answering or the tap is gone: the route is dropped on the
// next watcher pass, not when the session finally times out.
TEST_F(SharingOverQuic, ASilentPeerLosesTheLeaseAndTheNextWatcherPassGivesInputBack) {
  const auto session = connect();
  place_b_in_second_right_slot();
  cross_right(804);
  const auto epoch = a_.status().route_epoch;
  const auto silent_from = Clock::now();
  auto& endpoint = a_.transport->shared()->endpoint()->endpoint;
  quic::drop_received_for_testing(endpoint, 1.0, 3);

  // The renewals go unanswered; once the last confirmed one is old enough the lease is gone.
  ASSERT_TRUE(wait_until([&] { return !a_.transport->holds_input_lease(session, epoch); }, 10s));
  const auto dropped_after = Clock::now() - silent_from;
  EXPECT_EQ(a_.status().phase, SharingPhase::remote) << "nothing but the watcher takes it back";
  ASSERT_TRUE(a_.transport->authenticated_session(session)) << "the session still looks alive";

  a_.shared().watch_tick();
  EXPECT_FALSE(a_.capture->runtime()->remote_control.load()) << "local input at once";
  EXPECT_FALSE(a_.status().active);
  EXPECT_EQ(a_.status().last_error, "ERR_CAPTURE_OR_REMOTE_DISCONNECTED");
  std::printf("lease dropped %lld ms after the peer fell silent\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(dropped_after).count()));
  EXPECT_TRUE(wait_until([&] { return local_again(); }, 20s)) << a_.status().to_json().dump();
  quic::drop_received_for_testing(endpoint, 0, 3);
}

TEST_F(SharingOverQuic, ATapThatEndsDuringTheHandoffWaitGivesInputBackOnTheNextPass) {
  const auto session = connect();
  place_b_in_second_right_slot();
  a_.link->during_handoff = [this] { ASSERT_TRUE(a_.capture->stop()); };
  cross_right(804);
  const auto epoch = a_.status().route_epoch;
  EXPECT_FALSE(a_.capture->runtime()->tap_ready.load());
  EXPECT_TRUE(a_.transport->holds_input_lease(session, epoch)) << "B took the pointer";

  // The entry sets the remote phase a moment before it clears its busy flag, and a pass while
  // busy does nothing: the next pass is the first one after that.
  ASSERT_TRUE(wait_until([&] { return !a_.shared().busy_.load(); }));
  a_.shared().watch_tick();
  EXPECT_FALSE(a_.status().active);
  EXPECT_EQ(a_.status().last_error, "ERR_CAPTURE_OR_REMOTE_DISCONNECTED");
  ASSERT_TRUE(wait_until([&] { return local_again(); })) << a_.status().to_json().dump();
  EXPECT_FALSE(a_.transport->holds_input_lease(session, epoch));
  EXPECT_TRUE(a_.world->associated()) << "the cursor moves again";
}

}  // namespace
}  // namespace sharing_pair
