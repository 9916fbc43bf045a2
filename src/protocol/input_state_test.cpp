#include "protocol/input_state.hpp"

#include <gtest/gtest.h>

namespace protocol {
namespace {

using K = KeyboardKey;
using P = InputPayload;

const K CAPS = K::hid(7, 0x39);
const K LSHIFT = K::hid(7, 0xE1);
const K RCTRL = K::hid(7, 0xE4);
const K KEY_A = K::hid(7, 0x04);
const K KEY_B = K::hid(7, 0x05);
const K MUTE = K::hid(12, 0xE2);

P key(const K& k, bool pressed) { return P{P::Key{k, pressed}}; }
P button(PointerButton b, bool pressed) { return P{P::PointerButton{b, pressed}}; }
P sync(std::vector<K> keys, std::vector<PointerButton> buttons,
       std::optional<LockState> locks = std::nullopt) {
  return P{P::StateSync{std::move(keys), std::move(buttons), locks}};
}

// Applies `payload` the way the controlled side does and returns the transition.
class Stream {
 public:
  std::vector<P> feed(const P& payload) {
    InputState after = state;
    auto ok = after.apply(InputEvent{next_++, 0, payload});
    EXPECT_TRUE(ok);
    auto out = transition_payloads(state, after, payload);
    state = after;
    return out;
  }
  InputState state;

 private:
  std::uint64_t next_ = 1;
};

TEST(InputState, SequenceMustIncrease) {
  InputState state;
  const P wheel{P::Wheel{0, 120}};
  ASSERT_TRUE(state.apply({0, 0, wheel}));
  EXPECT_EQ(state.last_sequence, 0u);

  auto again = state.apply({0, 0, key(KEY_A, true)});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (StateError{0, 0}));
  EXPECT_TRUE(state.pressed_keys.empty());

  ASSERT_TRUE(state.apply({5, 0, P{P::PointerMove{1, 1}}}));
  EXPECT_EQ(state.last_sequence, 5u);  // motion records nothing but the sequence

  const InputState before = state;
  auto stale = state.apply({3, 0, key(KEY_A, true)});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "input sequence 3 is not newer than 5");
  EXPECT_EQ(state, before);
  EXPECT_EQ((StateError{7, 9}).message(), "input sequence 7 is not newer than 9");
}

TEST(InputState, KeysAndButtonsArePressedAndReleased) {
  Stream s;
  EXPECT_EQ(s.feed(key(KEY_A, true)), std::vector<P>{key(KEY_A, true)});
  EXPECT_EQ(s.feed(key(KEY_A, true)), std::vector<P>{key(KEY_A, true)});  // repeats pass
  EXPECT_EQ(s.state.pressed_keys, std::set<K>{KEY_A});
  s.feed(key(KEY_B, false));  // not held: harmless
  EXPECT_EQ(s.state.pressed_keys, std::set<K>{KEY_A});
  s.feed(key(KEY_A, false));
  EXPECT_TRUE(s.state.pressed_keys.empty());
  s.feed(button(PointerButton::Back, true));
  s.feed(button(PointerButton::Left, false));
  EXPECT_EQ(s.state.pressed_buttons, std::set<PointerButton>{PointerButton::Back});
  // Page 12 and pages the wire refuses are ordinary keys.
  s.feed(key(MUTE, true));
  s.feed(key(K::hid(9, 1), true));
  EXPECT_EQ(s.state.pressed_keys, (std::set<K>{MUTE, K::hid(9, 1)}));
}

TEST(InputState, LockKeyFlipsItsFlagOncePerPress) {
  Stream s;
  EXPECT_EQ(s.feed(key(CAPS, true)), std::vector<P>{key(CAPS, true)});
  EXPECT_TRUE(s.state.locks.caps_lock);
  EXPECT_TRUE(s.feed(key(CAPS, true)).empty());  // auto-repeat
  EXPECT_TRUE(s.state.locks.caps_lock);
  EXPECT_EQ(s.feed(key(CAPS, false)), std::vector<P>{key(CAPS, false)});
  EXPECT_TRUE(s.state.locks.caps_lock);
  EXPECT_TRUE(s.state.held_lock_keys.empty());
  EXPECT_TRUE(s.state.pressed_keys.empty());
  EXPECT_TRUE(s.feed(key(CAPS, false)).empty());  // not held

  // A Windows scan lock key is classified by its HID usage but stored as it came.
  const K scan_caps = K::windows_scan(0x3A, false);
  s.feed(key(scan_caps, true));
  EXPECT_FALSE(s.state.locks.caps_lock);
  EXPECT_EQ(s.state.held_lock_keys, std::set<K>{scan_caps});
  s.feed(key(K::windows_scan(0x45, true), true));
  EXPECT_TRUE(s.state.locks.num_lock);
  s.feed(key(K::hid(7, 0x47), true));
  EXPECT_TRUE(s.state.locks.scroll_lock);
  EXPECT_EQ(is_lock_key(K::windows_scan(0x46, true)), LockKey::Scroll);
  EXPECT_EQ(is_lock_key(K::hid(12, 0x39)), std::nullopt);
}

TEST(InputState, LockKeyLearntFromSyncIsNotReleasedAgain) {
  Stream s;
  EXPECT_EQ(s.feed(sync({CAPS}, {})), std::vector<P>{sync({CAPS}, {})});
  EXPECT_EQ(s.state.held_lock_keys, std::set<K>{CAPS});
  EXPECT_EQ(s.state.sync_held_lock_keys, std::set<K>{CAPS});
  EXPECT_FALSE(s.state.locks.caps_lock);  // flags only from the sync's own flags
  // Same lock keys and no flags: nothing changes, nothing is injected.
  EXPECT_TRUE(s.feed(sync({CAPS}, {})).empty());
  EXPECT_EQ(s.state.sync_held_lock_keys, std::set<K>{CAPS});
  EXPECT_TRUE(s.feed(key(CAPS, false)).empty());
  EXPECT_TRUE(s.state.held_lock_keys.empty());
  EXPECT_TRUE(s.state.sync_held_lock_keys.empty());

  // Pressed by a real event first: a later sync does not make it sync-held.
  s.feed(key(CAPS, true));
  s.feed(sync({CAPS}, {}, LockState{true, false, false}));
  EXPECT_TRUE(s.state.sync_held_lock_keys.empty());
  EXPECT_EQ(s.feed(key(CAPS, false)), std::vector<P>{key(CAPS, false)});
}

TEST(InputState, SyncTransitionReleasesThenPresses) {
  Stream s;
  s.feed(key(LSHIFT, true));
  s.feed(key(KEY_A, true));
  s.feed(button(PointerButton::Left, true));
  const P to_b = sync({KEY_B}, {PointerButton::Right});
  const std::vector<P> expected = {key(KEY_A, false), button(PointerButton::Left, false),
                                   key(LSHIFT, false), key(KEY_B, true),
                                   button(PointerButton::Right, true)};
  EXPECT_EQ(s.feed(to_b), expected);

  // Modifier presses come before ordinary key presses; flags append the sync itself.
  const P with_flags = sync({KEY_A, RCTRL, KEY_B}, {PointerButton::Right}, LockState{});
  const std::vector<P> expected2 = {key(RCTRL, true), key(KEY_A, true), with_flags};
  EXPECT_EQ(s.feed(with_flags), expected2);
  EXPECT_EQ(s.feed(with_flags), std::vector<P>{with_flags});
  // Duplicates collapse.
  s.feed(sync({KEY_A, KEY_A}, {PointerButton::Middle, PointerButton::Middle}));
  EXPECT_EQ(s.state.pressed_keys, std::set<K>{KEY_A});
  EXPECT_EQ(s.state.pressed_buttons, std::set<PointerButton>{PointerButton::Middle});
}

TEST(InputState, ReleasePayloadsOrdinaryThenButtonsThenModifiers) {
  Stream s;
  for (const K& k : {RCTRL, LSHIFT, K::windows_scan(0x1E, false), MUTE, CAPS}) {
    s.feed(key(k, true));
  }
  s.feed(button(PointerButton::Right, true));
  s.feed(button(PointerButton::Left, true));
  const std::vector<P> expected = {key(K::windows_scan(0x1E, false), false),
                                   key(MUTE, false),
                                   button(PointerButton::Left, false),
                                   button(PointerButton::Right, false),
                                   key(LSHIFT, false),
                                   key(RCTRL, false)};
  EXPECT_EQ(s.state.release_payloads(), expected);
  EXPECT_EQ(s.state.pressed_keys.size(), 4u);  // read only
}

TEST(InputState, StateSyncPayloadListsScanKeysBeforeHidAndLockKeysLast) {
  Stream s;
  s.feed(key(KEY_B, true));
  s.feed(key(K::windows_scan(0x30, false), true));
  s.feed(key(CAPS, true));
  s.feed(button(PointerButton::Forward, true));
  s.feed(button(PointerButton::Middle, true));
  const LockState locks{true, false, false};
  const P expected = sync({K::windows_scan(0x30, false), KEY_B, CAPS},
                          {PointerButton::Middle, PointerButton::Forward}, locks);
  EXPECT_EQ(s.state.state_sync_payload(locks), expected);

  InputState fresh;
  ASSERT_TRUE(fresh.apply({1, 0, expected}));
  EXPECT_EQ(fresh.pressed_keys, s.state.pressed_keys);
  EXPECT_EQ(fresh.pressed_buttons, s.state.pressed_buttons);
  EXPECT_EQ(fresh.held_lock_keys, std::set<K>{CAPS});
  EXPECT_EQ(fresh.sync_held_lock_keys, std::set<K>{CAPS});
}

TEST(InputState, MergePressedKeepsOwnSequenceAndFlags) {
  Stream a;
  a.feed(key(KEY_B, true));
  a.feed(key(CAPS, true));
  Stream b;
  b.feed(key(KEY_A, true));
  b.feed(button(PointerButton::Left, true));
  b.feed(key(K::hid(7, 0x53), true));
  b.feed(P{P::Wheel{}});
  InputState merged = a.state;
  merged.merge_pressed(b.state);
  EXPECT_EQ(merged.pressed_keys, (std::set<K>{KEY_A, KEY_B}));
  EXPECT_EQ(merged.pressed_buttons, std::set<PointerButton>{PointerButton::Left});
  EXPECT_EQ(merged.held_lock_keys, (std::set<K>{CAPS, K::hid(7, 0x53)}));
  EXPECT_EQ(merged.last_sequence, a.state.last_sequence);
  EXPECT_EQ(merged.locks, a.state.locks);
}

}  // namespace
}  // namespace protocol
