#pragma once
// What one input stream holds down, and the payloads that follow from it.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/input_event.hpp"

namespace protocol {

/// The kind of a lock key; each owns one flag of `LockState`.
enum class LockKey : std::uint8_t { Caps, Num, Scroll };

/// The lock kind of a key (Windows scan keys are converted first), or none.
std::optional<LockKey> is_lock_key(const KeyboardKey& key);

/// A sequence number that is not newer than the last one applied.
struct StateError {
  std::uint64_t sequence = 0;
  std::uint64_t last = 0;
  /// "input sequence {sequence} is not newer than {last}".
  std::string message() const;
  bool operator==(const StateError&) const = default;
};

/// Held keys, buttons, lock keys and lock flags of one stream. Keys are kept in the encoding
/// in which they arrived. No locking of its own: the owner serialises access.
struct InputState {
  std::optional<std::uint64_t> last_sequence;
  std::set<KeyboardKey> pressed_keys;  // modifiers and ordinary keys
  std::set<PointerButton> pressed_buttons;
  std::set<KeyboardKey> held_lock_keys;
  std::set<KeyboardKey> sync_held_lock_keys;  // learnt from a state sync; within held_lock_keys
  LockState locks;

  /// Checks the sequence and records the payload; on error the state is unchanged.
  std::expected<void, StateError> apply(const InputEvent& event);

  /// Releases for every held key and button: ordinary keys, buttons, then modifiers.
  std::vector<InputPayload> release_payloads() const;

  /// A state sync of what is held (pressed keys, then held lock keys) with the given flags.
  InputPayload state_sync_payload(std::optional<LockState> locks) const;

  /// Adds everything `other` holds; `last_sequence` and `locks` stay.
  void merge_pressed(const InputState& other);

  bool operator==(const InputState&) const = default;
};

/// The payloads to inject for `payload`, given the state before and after `apply` took it.
std::vector<InputPayload> transition_payloads(const InputState& before, const InputState& after,
                                              const InputPayload& payload);

}  // namespace protocol
