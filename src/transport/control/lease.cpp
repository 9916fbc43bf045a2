#include "transport/control/lease.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "diagnostics/diagnostics.hpp"

namespace control {
namespace {

std::atomic<std::uint64_t> next_lease_id{1};

ControlError expired_error() { return ControlError::protocol("ERR_TRANSPORT_LEASE_EXPIRED"); }

// Keys and lock states need to know which keyboard the peer has.
bool needs_keyboard_platform(const protocol::InputPayload& payload) {
  if (std::holds_alternative<protocol::InputPayload::Key>(payload.value)) return true;
  if (const auto* sync = std::get_if<protocol::InputPayload::StateSync>(&payload.value)) {
    return !sync->pressed_keys.empty() || sync->locks.has_value();
  }
  return false;
}

}  // namespace

std::optional<InputOwner::Holder> InputOwner::holder() const {
  std::lock_guard lock(mutex_);
  return holder_;
}

InputLease::InputLease(std::shared_ptr<InputOwner> owner, std::shared_ptr<RemoteInput> input,
                       const util::Clock& clock)
    : id_(next_lease_id.fetch_add(1)),
      owner_(std::move(owner)),
      input_(std::move(input)),
      clock_(clock),
      controller_platform_(static_cast<std::uint8_t>(protocol::RuntimePlatform::Unset)) {}

bool InputLease::pin_controller_platform(protocol::RuntimePlatform platform) {
  auto expected = static_cast<std::uint8_t>(protocol::RuntimePlatform::Unset);
  if (platform == protocol::RuntimePlatform::Unset) {
    return controller_platform_.load() == expected;
  }
  const auto wanted = static_cast<std::uint8_t>(platform);
  if (controller_platform_.compare_exchange_strong(expected, wanted)) return true;
  return expected == wanted;
}

protocol::RuntimePlatform InputLease::controller_platform() const {
  return static_cast<protocol::RuntimePlatform>(controller_platform_.load());
}

bool InputLease::owned_by_us(std::uint64_t epoch) const {
  return owner_->holder_ == InputOwner::Holder{id_, epoch};
}

bool InputLease::unexpired(const State& s) const {
  return s.deadline && clock_.now() < *s.deadline;
}

ControlResult<void> InputLease::reserve(std::uint64_t epoch) {
  std::lock_guard owner_lock(owner_->mutex_);
  if (epoch == 0 || owner_->holder_) {
    return std::unexpected(ControlError::protocol("ERR_TRANSPORT_LEASE_CONFLICT"));
  }
  {
    std::lock_guard state_lock(state_mutex_);
    state_.epoch = epoch;
    state_.active = false;
    state_.input = {};
    state_.deadline = clock_.now() + LEASE_DURATION;
    state_.last_renewal = 0;
  }
  input_->invalidate_pointer_cache();
  owner_->holder_ = InputOwner::Holder{id_, epoch};
  return {};
}

ControlResult<void> InputLease::activate(std::uint64_t epoch) {
  std::lock_guard owner_lock(owner_->mutex_);
  if (!owned_by_us(epoch)) return std::unexpected(expired_error());
  std::lock_guard state_lock(state_mutex_);
  if (!unexpired(state_)) return std::unexpected(expired_error());
  state_.active = true;
  state_.deadline = clock_.now() + LEASE_DURATION;
  return {};
}

ControlResult<void> InputLease::renew(std::uint64_t epoch, std::uint64_t sequence) {
  std::lock_guard owner_lock(owner_->mutex_);
  if (!owned_by_us(epoch)) return std::unexpected(expired_error());
  std::lock_guard state_lock(state_mutex_);
  if (!unexpired(state_) || sequence <= state_.last_renewal) {
    return std::unexpected(expired_error());
  }
  state_.last_renewal = sequence;
  state_.deadline = clock_.now() + LEASE_DURATION;
  return {};
}

ControlResult<void> InputLease::relinquish(std::uint64_t epoch) {
  std::lock_guard owner_lock(owner_->mutex_);
  if (!owned_by_us(epoch)) return std::unexpected(expired_error());
  {
    std::lock_guard state_lock(state_mutex_);
    state_.active = false;
    state_.epoch = 0;
  }
  owner_->holder_.reset();
  return {};
}

bool InputLease::owns(std::uint64_t epoch) const {
  std::lock_guard owner_lock(owner_->mutex_);
  return owned_by_us(epoch);
}

bool InputLease::expired() const {
  std::lock_guard state_lock(state_mutex_);
  return state_.epoch != 0 && state_.deadline && clock_.now() >= *state_.deadline;
}

std::optional<std::chrono::steady_clock::time_point> InputLease::expiry() const {
  std::lock_guard state_lock(state_mutex_);
  if (state_.epoch == 0) return std::nullopt;
  return state_.deadline;
}

ControlResult<bool> InputLease::run_input_application(std::uint64_t epoch,
                                                      const protocol::InputEvent& event) {
  std::lock_guard owner_lock(owner_->mutex_);
  if (!owned_by_us(epoch)) return false;
  std::lock_guard state_lock(state_mutex_);
  if (!state_.active || state_.epoch != epoch || !unexpired(state_)) return false;
  const auto platform = controller_platform();
  if (needs_keyboard_platform(event.payload) && platform != protocol::RuntimePlatform::Windows &&
      platform != protocol::RuntimePlatform::Macos) {
    return std::unexpected(ControlError::protocol("ERR_TRANSPORT_KEYBOARD_PLATFORM_UNKNOWN"));
  }
  protocol::ControllerPlatformScope tag(platform);
  auto applied = input_->apply_reliable_input(state_.input, event);
  if (!applied) return std::unexpected(applied.error());
  return *applied;
}

ControlResult<void> InputLease::release_pressed_input(std::uint64_t epoch) {
  std::lock_guard owner_lock(owner_->mutex_);
  if (!owned_by_us(epoch)) return std::unexpected(expired_error());
  std::lock_guard state_lock(state_mutex_);
  state_.active = false;
  protocol::ControllerPlatformScope tag(controller_platform());
  return input_->release_remote_input(state_.input);
}

ControlResult<void> InputLease::release_and_clear() {
  std::lock_guard owner_lock(owner_->mutex_);
  if (!owner_->holder_ || owner_->holder_->lease_id != id_) return {};
  std::lock_guard state_lock(state_mutex_);
  state_.active = false;
  {
    protocol::ControllerPlatformScope tag(controller_platform());
    if (auto released = input_->release_remote_input(state_.input); !released) {
      return released;
    }
  }
  state_.epoch = 0;
  owner_->holder_.reset();
  return {};
}

void InputLease::forget_owner() {
  std::lock_guard owner_lock(owner_->mutex_);
  if (!owner_->holder_ || owner_->holder_->lease_id != id_) return;
  std::lock_guard state_lock(state_mutex_);
  state_.active = false;
  state_.epoch = 0;
  owner_->holder_.reset();
}

LeaseCleanup::LeaseCleanup(std::shared_ptr<InputLease> lease) : lease_(std::move(lease)) {
  lease_->cleanups_.fetch_add(1);
}

LeaseCleanup::~LeaseCleanup() {
  auto released = lease_->release_and_clear();
  const bool last = lease_->cleanups_.fetch_sub(1) == 1;
  if (released) return;
  diagnostics::log_info("transport.lease",
                        fmt::format("event=release_failed error={}", released.error().display()));
  if (last) lease_->forget_owner();
}

}  // namespace control
