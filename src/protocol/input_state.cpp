#include "protocol/input_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace protocol {
namespace {

void key_payloads(const std::set<KeyboardKey>& from, const std::set<KeyboardKey>& minus,
                  bool modifiers, bool pressed, std::vector<InputPayload>& out) {
  for (const KeyboardKey& key : from) {
    if (is_modifier_key(key) != modifiers || minus.contains(key)) continue;
    out.push_back(InputPayload{InputPayload::Key{key, pressed}});
  }
}

void button_payloads(const std::set<PointerButton>& from, const std::set<PointerButton>& minus,
                     bool pressed, std::vector<InputPayload>& out) {
  for (PointerButton button : from) {
    if (minus.contains(button)) continue;
    out.push_back(InputPayload{InputPayload::PointerButton{button, pressed}});
  }
}

void flip(LockState& locks, LockKey kind) {
  switch (kind) {
    case LockKey::Caps:
      locks.caps_lock = !locks.caps_lock;
      break;
    case LockKey::Num:
      locks.num_lock = !locks.num_lock;
      break;
    case LockKey::Scroll:
      locks.scroll_lock = !locks.scroll_lock;
      break;
  }
}

}  // namespace

std::optional<LockKey> is_lock_key(const KeyboardKey& key) {
  auto hid = hid_usage_of(key);
  if (!hid || hid->usage_page != 7) return std::nullopt;
  switch (hid->usage) {
    case 0x39:
      return LockKey::Caps;
    case 0x53:
      return LockKey::Num;
    case 0x47:
      return LockKey::Scroll;
    default:
      return std::nullopt;
  }
}

std::string StateError::message() const {
  return fmt::format("input sequence {} is not newer than {}", sequence, last);
}

std::expected<void, StateError> InputState::apply(const InputEvent& event) {
  if (last_sequence && event.sequence <= *last_sequence) {
    return std::unexpected(StateError{event.sequence, *last_sequence});
  }
  const auto& value = event.payload.value;
  if (const auto* button = std::get_if<InputPayload::PointerButton>(&value)) {
    if (button->pressed) {
      pressed_buttons.insert(button->button);
    } else {
      pressed_buttons.erase(button->button);
    }
  } else if (const auto* key = std::get_if<InputPayload::Key>(&value)) {
    if (auto lock = is_lock_key(key->key)) {
      if (key->pressed) {
        if (held_lock_keys.insert(key->key).second) flip(locks, *lock);
      } else {
        held_lock_keys.erase(key->key);
        sync_held_lock_keys.erase(key->key);
      }
    } else if (key->pressed) {
      pressed_keys.insert(key->key);
    } else {
      pressed_keys.erase(key->key);
    }
  } else if (const auto* sync = std::get_if<InputPayload::StateSync>(&value)) {
    std::set<KeyboardKey> lock_keys;
    std::set<KeyboardKey> other_keys;
    for (const KeyboardKey& k : sync->pressed_keys) {
      (is_lock_key(k) ? lock_keys : other_keys).insert(k);
    }
    std::set<KeyboardKey> sync_held;
    for (const KeyboardKey& k : lock_keys) {
      // Still held since an earlier sync said so, or newly learnt from this one; a lock key
      // pressed by a real event stays a press we must release ourselves.
      if (sync_held_lock_keys.contains(k) || !held_lock_keys.contains(k)) sync_held.insert(k);
    }
    sync_held_lock_keys = std::move(sync_held);
    held_lock_keys = std::move(lock_keys);
    pressed_keys = std::move(other_keys);
    pressed_buttons =
        std::set<PointerButton>(sync->pressed_buttons.begin(), sync->pressed_buttons.end());
    if (sync->locks) locks = *sync->locks;
  }
  last_sequence = event.sequence;
  return {};
}

std::vector<InputPayload> InputState::release_payloads() const {
  std::vector<InputPayload> out;
  const std::set<KeyboardKey> none;
  key_payloads(pressed_keys, none, false, false, out);
  button_payloads(pressed_buttons, {}, false, out);
  key_payloads(pressed_keys, none, true, false, out);
  return out;
}

InputPayload InputState::state_sync_payload(std::optional<LockState> with_locks) const {
  InputPayload::StateSync sync;
  sync.pressed_keys.assign(pressed_keys.begin(), pressed_keys.end());
  sync.pressed_keys.insert(sync.pressed_keys.end(), held_lock_keys.begin(), held_lock_keys.end());
  sync.pressed_buttons.assign(pressed_buttons.begin(), pressed_buttons.end());
  sync.locks = with_locks;
  return InputPayload{std::move(sync)};
}

void InputState::merge_pressed(const InputState& other) {
  pressed_keys.insert(other.pressed_keys.begin(), other.pressed_keys.end());
  pressed_buttons.insert(other.pressed_buttons.begin(), other.pressed_buttons.end());
  held_lock_keys.insert(other.held_lock_keys.begin(), other.held_lock_keys.end());
  sync_held_lock_keys.insert(other.sync_held_lock_keys.begin(), other.sync_held_lock_keys.end());
}

std::vector<InputPayload> transition_payloads(const InputState& before, const InputState& after,
                                              const InputPayload& payload) {
  std::vector<InputPayload> out;
  if (const auto* key = std::get_if<InputPayload::Key>(&payload.value)) {
    if (is_lock_key(key->key)) {
      const bool held = before.held_lock_keys.contains(key->key);
      if (key->pressed ? !held : (held && !before.sync_held_lock_keys.contains(key->key))) {
        out.push_back(payload);
      }
      return out;
    }
  }
  const auto* sync = std::get_if<InputPayload::StateSync>(&payload.value);
  if (sync == nullptr) {
    out.push_back(payload);
    return out;
  }
  key_payloads(before.pressed_keys, after.pressed_keys, false, false, out);
  button_payloads(before.pressed_buttons, after.pressed_buttons, false, out);
  key_payloads(before.pressed_keys, after.pressed_keys, true, false, out);
  key_payloads(after.pressed_keys, before.pressed_keys, true, true, out);
  key_payloads(after.pressed_keys, before.pressed_keys, false, true, out);
  button_payloads(after.pressed_buttons, before.pressed_buttons, true, out);
  if (sync->locks || before.held_lock_keys != after.held_lock_keys) out.push_back(payload);
  return out;
}

}  // namespace protocol
