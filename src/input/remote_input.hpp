#pragma once
// Releasing what an injected input stream still holds down.

#include <cstdint>
#include <expected>

#include "protocol/injector.hpp"
#include "protocol/input_state.hpp"

namespace input {

/// Injects a release for every held key and button of `state` (ordinary keys, buttons, then
/// modifiers), resets the injector's keyboard state and empties the held sets; the last
/// sequence and the lock flags stay. Returns the number of releases. The first failure is
/// returned and leaves `state` as it was.
std::expected<std::uint64_t, protocol::InputError> release_held_input(
    protocol::InputState& state, protocol::InputInjector& injector);

}  // namespace input
