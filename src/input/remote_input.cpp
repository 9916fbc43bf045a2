#include "input/remote_input.hpp"

namespace input {

std::expected<std::uint64_t, protocol::InputError> release_held_input(
    protocol::InputState& state, protocol::InputInjector& injector) {
  const auto payloads = state.release_payloads();
  for (const auto& p : payloads) {
    if (auto r = injector.inject(p); !r) return std::unexpected(r.error());
  }
  if (auto r = injector.reset_keyboard_state(); !r) return std::unexpected(r.error());
  state.pressed_keys.clear();
  state.pressed_buttons.clear();
  state.held_lock_keys.clear();
  state.sync_held_lock_keys.clear();
  return payloads.size();
}

}  // namespace input
