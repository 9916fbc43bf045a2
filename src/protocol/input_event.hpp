#pragma once
// Input records: what the capture produces, the control stream carries and the injector posts.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "protocol/keyboard_key.hpp"

namespace protocol {

/// Pointer buttons; the numeric value is the wire byte and the sort order.
enum class PointerButton : std::uint8_t { Left = 0, Right = 1, Middle = 2, Back = 3, Forward = 4 };

inline constexpr std::uint8_t POINTER_BUTTON_COUNT = 5;

/// The three lock flags; true means the lock is on.
struct LockState {
  bool caps_lock = false;
  bool num_lock = false;
  bool scroll_lock = false;
  bool operator==(const LockState&) const = default;
};

namespace payload {

/// Relative motion in the capturing platform's pointer-delta units.
struct PointerMove {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const PointerMove&) const = default;
};
struct PointerButton {
  protocol::PointerButton button = protocol::PointerButton::Left;
  bool pressed = false;
  bool operator==(const PointerButton&) const = default;
};
/// Scroll per axis in 1/120 of a wheel notch.
struct Wheel {
  std::int16_t horizontal = 0;
  std::int16_t vertical = 0;
  bool operator==(const Wheel&) const = default;
};
struct Key {
  KeyboardKey key;
  bool pressed = false;
  bool operator==(const Key&) const = default;
};
/// Everything held down, replacing the receiver's idea of it; `locks` absent means the
/// lock flags are not stated.
struct StateSync {
  std::vector<KeyboardKey> pressed_keys;
  std::vector<protocol::PointerButton> pressed_buttons;
  std::optional<LockState> locks;
  bool operator==(const StateSync&) const = default;
};

}  // namespace payload

/// One thing that happened; the variant index is the kind's index (0 to 4).
struct InputPayload {
  using PointerMove = payload::PointerMove;
  using PointerButton = payload::PointerButton;
  using Wheel = payload::Wheel;
  using Key = payload::Key;
  using StateSync = payload::StateSync;

  std::variant<PointerMove, PointerButton, Wheel, Key, StateSync> value;

  bool operator==(const InputPayload&) const = default;
};

/// One numbered input record of a stream.
struct InputEvent {
  std::uint64_t sequence = 0;          // strictly increasing per stream
  std::uint64_t timestamp_micros = 0;  // µs since the Unix epoch, producer's wall clock
  InputPayload payload;
  bool operator==(const InputEvent&) const = default;
};

}  // namespace protocol
