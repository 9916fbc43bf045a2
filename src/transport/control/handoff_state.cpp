#include "transport/control/handoff_state.hpp"

namespace control {

ControlResult<std::chrono::steady_clock::time_point> HandoffState::confirmed_expiry(
    std::uint64_t epoch) const {
  if (release_failed.load()) {
    return std::unexpected(ControlError::injection("ERR_TRANSPORT_RELEASE_FAILED"));
  }
  auto confirmed = confirmed_renewal.with([](const auto& c) { return c; });
  if (!confirmed || confirmed->epoch != epoch) {
    return std::unexpected(ControlError::transport("ERR_TRANSPORT_LEASE_UNCONFIRMED"));
  }
  return confirmed->at + CONFIRMED_GRANT_LIFETIME;
}

void HandoffState::ring_pacer() {
  pacer_bell.with([](const auto& bell) {
    if (bell) bell();
  });
}

}  // namespace control
