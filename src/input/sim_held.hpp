#pragma once
// What a simulated desktop holds down after the events posted to it: the fold tests use to
// prove that no key or button stays down.

#include <cstdint>
#include <set>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/sim/sim_desktop.hpp"

namespace input::testing {

struct SimHeld {
  std::set<std::int64_t> keys;     // virtual key codes down
  std::set<std::int64_t> buttons;  // 0 left, 1 right, others by button number
  std::uint64_t modifiers = 0;     // Shift, Control, Option, Command bits of the last flags
  bool empty() const { return keys.empty() && buttons.empty() && modifiers == 0; }
  std::size_t count() const {
    return keys.size() + buttons.size() + static_cast<std::size_t>(__builtin_popcountll(modifiers));
  }
};

inline SimHeld held_after(const std::vector<platform::SimPost>& posts) {
  namespace et = platform::event_type;
  namespace ef = platform::event_flag;
  constexpr std::uint64_t MODIFIERS = ef::SHIFT | ef::CONTROL | ef::OPTION | ef::COMMAND;
  SimHeld held;
  for (const auto& post : posts) {
    const auto& e = post.event;
    const auto code = e.integer_field(platform::field::KEY_CODE);
    const auto button = e.integer_field(platform::field::BUTTON_NUMBER);
    switch (e.type) {
      case et::KEY_DOWN:
        held.keys.insert(code);
        break;
      case et::KEY_UP:
        held.keys.erase(code);
        break;
      case et::FLAGS_CHANGED:
        held.modifiers = e.flags & MODIFIERS;
        break;
      case et::LEFT_MOUSE_DOWN:
        held.buttons.insert(0);
        break;
      case et::LEFT_MOUSE_UP:
        held.buttons.erase(0);
        break;
      case et::RIGHT_MOUSE_DOWN:
        held.buttons.insert(1);
        break;
      case et::RIGHT_MOUSE_UP:
        held.buttons.erase(1);
        break;
      case et::OTHER_MOUSE_DOWN:
        held.buttons.insert(button);
        break;
      case et::OTHER_MOUSE_UP:
        held.buttons.erase(button);
        break;
      default:
        break;
    }
  }
  return held;
}

}  // namespace input::testing
