#include "transport/control/lease.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "diagnostics/diagnostics.hpp"
#include "protocol/injector.hpp"
#include "transport/control/test_support.hpp"
#include "util/clock.hpp"

namespace control {
namespace {

using namespace std::chrono_literals;
using protocol::InputEvent;
using protocol::InputPayload;
using protocol::RuntimePlatform;
using testing::RecordingInput;
using P = InputPayload;
using K = protocol::KeyboardKey;

const ControlError CONFLICT = ControlError::protocol("ERR_TRANSPORT_LEASE_CONFLICT");
const ControlError EXPIRED = ControlError::protocol("ERR_TRANSPORT_LEASE_EXPIRED");
const ControlError NO_KEYBOARD = ControlError::protocol("ERR_TRANSPORT_KEYBOARD_PLATFORM_UNKNOWN");

InputEvent key(std::uint64_t seq, bool pressed, std::uint16_t usage = 0x04) {
  return {seq, 0, P{P::Key{K::hid(7, usage), pressed}}};
}
InputEvent wheel(std::uint64_t seq) { return {seq, 0, P{P::Wheel{0, 120}}}; }
InputEvent button(std::uint64_t seq, bool pressed) {
  return {seq, 0, P{P::PointerButton{protocol::PointerButton::Left, pressed}}};
}

// Two sessions of one machine sharing its input owner, on a fake clock.
struct Machine {
  util::FakeClock clock;
  std::shared_ptr<InputOwner> owner = std::make_shared<InputOwner>();
  std::shared_ptr<RecordingInput> input = std::make_shared<RecordingInput>();
  std::shared_ptr<InputLease> a = make();
  std::shared_ptr<InputLease> b = make();

  std::shared_ptr<InputLease> make() { return std::make_shared<InputLease>(owner, input, clock); }
  // Reserved and active under `epoch`, controlled by a macOS peer.
  void take(InputLease& lease, std::uint64_t epoch) {
    ASSERT_TRUE(lease.pin_controller_platform(RuntimePlatform::Macos));
    ASSERT_TRUE(lease.reserve(epoch));
    ASSERT_TRUE(lease.activate(epoch));
  }
};

std::string read_log() {
  std::ifstream in(diagnostics::app_log_path());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(InputLease, IdsAreUniqueAndRising) {
  Machine m;
  EXPECT_LT(m.a->id(), m.b->id());
  EXPECT_GE(m.a->id(), 1u);
}

TEST(InputLease, ReserveRefusesEpochZeroAndAnyHeldOwner) {
  Machine m;
  EXPECT_EQ(m.a->reserve(0).error(), CONFLICT) << "epoch 0 with nobody owning input";
  EXPECT_FALSE(m.owner->holder());

  ASSERT_TRUE(m.a->reserve(7));
  EXPECT_EQ(m.owner->holder(), (InputOwner::Holder{m.a->id(), 7}));
  EXPECT_EQ(m.a->reserve(8).error(), CONFLICT) << "the same lease again";
  EXPECT_EQ(m.b->reserve(9).error(), CONFLICT) << "another session";
  EXPECT_EQ(m.owner->holder(), (InputOwner::Holder{m.a->id(), 7}));

  ASSERT_TRUE(m.a->relinquish(7));
  EXPECT_FALSE(m.a->owns(7));
  EXPECT_TRUE(m.b->reserve(9)) << "free again after relinquish";
  EXPECT_TRUE(m.b->owns(9));
}

TEST(InputLease, ReserveStartsFromTheRealCursorAndAnEmptyState) {
  Machine m;
  m.take(*m.a, 1);
  ASSERT_EQ(m.a->run_input_application(1, key(1, true)), true);
  ASSERT_TRUE(m.a->relinquish(1));  // the key stays held in the old record
  ASSERT_TRUE(m.a->reserve(2));
  EXPECT_EQ(m.input->count("invalidate"), 2u);
  ASSERT_TRUE(m.a->release_and_clear());
  EXPECT_EQ(m.input->released(), 0u) << "the new reservation holds nothing";
}

TEST(InputLease, DeadlinesOnTheFakeClock) {
  Machine m;
  ASSERT_TRUE(m.a->reserve(1));
  m.clock.advance(3s - 1us);
  EXPECT_FALSE(m.a->expired());
  EXPECT_TRUE(m.a->activate(1)) << "one moment before the deadline";
  m.clock.advance(3s - 1us);
  EXPECT_FALSE(m.a->expired()) << "activation moved the deadline to now + 3 s";
  m.clock.advance(1us);
  EXPECT_TRUE(m.a->expired()) << "exactly at the deadline";
  EXPECT_EQ(m.a->activate(1).error(), EXPIRED);
  EXPECT_EQ(m.a->renew(1, 1).error(), EXPIRED);
  EXPECT_TRUE(m.a->owns(1)) << "an expired lease keeps the owner until it is cleared";
  EXPECT_EQ(m.b->reserve(2).error(), CONFLICT);

  Machine fresh;
  EXPECT_FALSE(fresh.a->expired()) << "never reserved";
}

TEST(InputLease, RenewNeedsANewerSequenceButNotActivity) {
  Machine m;
  ASSERT_TRUE(m.a->reserve(3));
  EXPECT_TRUE(m.a->renew(3, 7)) << "a reserved lease renews before the handoff completes";
  EXPECT_EQ(m.a->renew(3, 7).error(), EXPIRED) << "the same sequence twice";
  EXPECT_EQ(m.a->renew(3, 5).error(), EXPIRED) << "5 after 7";
  EXPECT_EQ(m.a->renew(4, 8).error(), EXPIRED) << "another epoch";
  m.clock.advance(2s);
  ASSERT_TRUE(m.a->renew(3, 8));
  m.clock.advance(2s);
  EXPECT_FALSE(m.a->expired()) << "renewal pushed the deadline to now + 3 s";
  EXPECT_EQ(m.b->renew(3, 9).error(), EXPIRED) << "not the owner";
}

TEST(InputLease, PointerStepsRunOnlyUnderTheirGuard) {
  Machine m;
  auto move = [](RemoteInput& input) { return input.inject_pointer_move(1, 0); };
  ASSERT_TRUE(m.a->pin_controller_platform(RuntimePlatform::Windows));
  ASSERT_TRUE(m.a->reserve(5));
  m.clock.advance(2900ms);
  EXPECT_FALSE(m.a->run_pointer_injection(5, true, move)) << "reserved, not active";
  EXPECT_TRUE(m.a->run_handoff_injection(5, false, move)) << "the handoff runs before activity";
  ASSERT_TRUE(m.a->activate(5));
  EXPECT_TRUE(m.a->run_pointer_injection(5, true, move));
  EXPECT_FALSE(m.a->run_pointer_injection(6, true, move)) << "another epoch";
  EXPECT_FALSE(m.b->run_pointer_injection(5, false, move)) << "another lease";
  m.clock.advance(3s);
  EXPECT_FALSE(m.a->run_pointer_injection(5, true, move)) << "expired";
  EXPECT_TRUE(m.a->run_pointer_injection(5, false, move)) << "expiry is not checked without it";
  EXPECT_EQ(m.input->count("move"), 3u);
}

TEST(InputLease, StepsPublishTheControllerPlatformAndRestoreIt) {
  Machine m;
  ASSERT_TRUE(m.a->pin_controller_platform(RuntimePlatform::Windows));
  EXPECT_FALSE(m.a->pin_controller_platform(RuntimePlatform::Macos)) << "set once";
  EXPECT_TRUE(m.a->pin_controller_platform(RuntimePlatform::Windows));
  ASSERT_TRUE(m.a->reserve(1));
  ASSERT_TRUE(m.a->activate(1));

  protocol::ControllerPlatformScope outer(RuntimePlatform::Linux);
  auto failing = [](RemoteInput&) -> std::expected<void, std::string> {
    EXPECT_EQ(protocol::current_controller_platform(), RuntimePlatform::Windows);
    return std::unexpected(std::string("refused"));
  };
  auto ran = m.a->run_pointer_injection(1, true, failing);
  ASSERT_TRUE(ran);
  EXPECT_FALSE(*ran);
  EXPECT_EQ(protocol::current_controller_platform(), RuntimePlatform::Linux);

  m.input->fail_next_apply("keyboard");
  EXPECT_EQ(m.a->run_input_application(1, key(1, true)).error(),
            ControlError::injection("keyboard"));
  EXPECT_EQ(protocol::current_controller_platform(), RuntimePlatform::Linux);
  m.input->fail_releases(1);
  EXPECT_FALSE(m.a->release_pressed_input(1));
  EXPECT_EQ(protocol::current_controller_platform(), RuntimePlatform::Linux);
  for (const auto& call : m.input->calls()) {
    if (call.what != "invalidate") {
      EXPECT_EQ(call.platform, RuntimePlatform::Windows) << call.what;
    }
  }
  Machine unknown;
  ASSERT_TRUE(unknown.a->reserve(1));
  ASSERT_TRUE(unknown.a->activate(1));
  ASSERT_EQ(unknown.a->run_input_application(1, wheel(1)), true);
  EXPECT_EQ(unknown.input->calls().back().platform, RuntimePlatform::Unset);
}

TEST(InputLease, KeyboardInputNeedsAKnownKeyboardPlatform) {
  struct Case {
    const char* name;
    RuntimePlatform platform;
    InputEvent event;
    bool refused;  // with "ERR_TRANSPORT_KEYBOARD_PLATFORM_UNKNOWN"
  };
  const P::StateSync keys{{K::hid(7, 0xE1)}, {}, std::nullopt};
  const P::StateSync locks{{}, {}, protocol::LockState{true, false, false}};
  const P::StateSync buttons_only{{}, {protocol::PointerButton::Left}, std::nullopt};
  const std::vector<Case> cases = {
      {"key, platform unset", RuntimePlatform::Unset, key(1, true), true},
      {"key, linux peer", RuntimePlatform::Linux, key(1, true), true},
      {"key, other peer", RuntimePlatform::Other, key(1, true), true},
      {"key, windows peer", RuntimePlatform::Windows, key(1, true), false},
      {"key, macos peer", RuntimePlatform::Macos, key(1, true), false},
      {"sync with keys, unset", RuntimePlatform::Unset, {1, 0, P{keys}}, true},
      {"sync with locks, unset", RuntimePlatform::Unset, {1, 0, P{locks}}, true},
      {"sync of buttons, unset", RuntimePlatform::Unset, {1, 0, P{buttons_only}}, false},
      {"wheel, unset", RuntimePlatform::Unset, wheel(1), false},
      {"button, linux peer", RuntimePlatform::Linux, button(1, true), false},
  };
  for (const auto& c : cases) {
    Machine m;
    m.a->pin_controller_platform(c.platform);
    ASSERT_TRUE(m.a->reserve(1));
    ASSERT_TRUE(m.a->activate(1));
    const auto result = m.a->run_input_application(1, c.event);
    if (c.refused) {
      EXPECT_EQ(result, ControlResult<bool>(std::unexpected(NO_KEYBOARD))) << c.name;
    } else {
      EXPECT_EQ(result, ControlResult<bool>(true)) << c.name;
    }
    EXPECT_EQ(m.input->applied().size(), c.refused ? 0u : 1u) << c.name;
  }
}

TEST(InputLease, InputOutsideTheLeaseIsNotAppliedWithoutError) {
  Machine m;
  ASSERT_TRUE(m.a->pin_controller_platform(RuntimePlatform::Macos));
  ASSERT_TRUE(m.a->reserve(4));
  EXPECT_EQ(m.a->run_input_application(4, key(1, true)), false) << "reserved, not active";
  ASSERT_TRUE(m.a->activate(4));
  EXPECT_EQ(m.a->run_input_application(3, key(1, true)), false) << "not the owner's epoch";
  EXPECT_EQ(m.b->run_input_application(4, key(1, true)), false) << "another lease";
  m.clock.advance(3s);
  EXPECT_EQ(m.a->run_input_application(4, key(1, true)), false) << "expired";
  EXPECT_TRUE(m.input->applied().empty());
}

TEST(InputLease, ReleasePressedInputKeepsTheOwner) {
  Machine m;
  m.take(*m.a, 2);
  ASSERT_EQ(m.a->run_input_application(2, key(1, true)), true);
  ASSERT_EQ(m.a->run_input_application(2, button(2, true)), true);
  EXPECT_EQ(m.b->release_pressed_input(2).error(), EXPIRED);
  EXPECT_EQ(m.a->release_pressed_input(3).error(), EXPIRED);
  ASSERT_TRUE(m.a->release_pressed_input(2));
  EXPECT_EQ(m.input->released(), 2u);
  EXPECT_TRUE(m.a->owns(2));
  EXPECT_EQ(m.a->run_input_application(2, key(3, false)), false) << "deactivated";
  ASSERT_TRUE(m.a->relinquish(2));
  EXPECT_FALSE(m.owner->holder());
}

TEST(InputLease, ReleaseAndClear) {
  Machine m;
  EXPECT_TRUE(m.a->release_and_clear()) << "nothing owned";
  EXPECT_TRUE(m.input->calls().empty());

  m.take(*m.b, 9);
  EXPECT_TRUE(m.a->release_and_clear()) << "another lease owns input";
  EXPECT_TRUE(m.b->owns(9));
  ASSERT_EQ(m.b->run_input_application(9, key(1, true)), true);

  m.input->fail_releases(1);
  EXPECT_EQ(m.b->release_and_clear().error(), ControlError::injection("release refused"));
  EXPECT_TRUE(m.b->owns(9)) << "a failed release keeps the owner";
  EXPECT_EQ(m.b->run_input_application(9, key(2, true, 0x05)), false) << "inactive";

  ASSERT_TRUE(m.b->release_and_clear());
  EXPECT_EQ(m.input->released(), 1u);
  EXPECT_FALSE(m.owner->holder());
  EXPECT_FALSE(m.b->expired()) << "the epoch is cleared";
  EXPECT_TRUE(m.a->reserve(10));
}

TEST(LeaseCleanup, DroppingTheGuardGivesInputBack) {
  Machine m;
  m.take(*m.a, 1);
  ASSERT_EQ(m.a->run_input_application(1, key(1, true)), true);
  { LeaseCleanup guard(m.a); }
  EXPECT_EQ(m.input->released(), 1u);
  EXPECT_FALSE(m.owner->holder());
  EXPECT_TRUE(m.b->reserve(2));
}

TEST(LeaseCleanup, TheLastGuardClearsAStaleOwnerAfterAFailedRelease) {
  ASSERT_TRUE(diagnostics::init());
  const std::string line =
      "[transport.lease] (thread=main) event=release_failed error=ERR_TRANSPORT_INJECTION: stuck";
  auto count_lines = [&] {
    const std::string log = read_log();
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  const std::size_t before = count_lines();  // the log folder outlives one run
  Machine m;
  m.take(*m.a, 1);
  m.input->fail_releases(2, "stuck");
  auto first = std::make_unique<LeaseCleanup>(m.a);
  auto second = std::make_unique<LeaseCleanup>(m.a);
  first.reset();
  EXPECT_TRUE(m.a->owns(1)) << "the pointer receiver's guard will try again";
  second.reset();
  EXPECT_FALSE(m.owner->holder()) << "nobody would try again";
  EXPECT_TRUE(m.b->reserve(2));
  EXPECT_EQ(count_lines() - before, 2u);
}

}  // namespace
}  // namespace control
