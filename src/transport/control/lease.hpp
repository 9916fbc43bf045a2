#pragma once
// The input lease: the right of one session to inject input on this machine, and the one
// process-wide owner of that right. Lock order: the owner first, then the lease's state; the
// injection runs inside both, so ownership cannot change in the middle of an injected event.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "protocol/injector.hpp"
#include "protocol/input_state.hpp"
#include "protocol/runtime_kind.hpp"
#include "transport/control/codec.hpp"
#include "transport/control/remote_input.hpp"
#include "util/clock.hpp"

namespace control {

/// How long a reservation, activation or renewal grants input.
inline constexpr std::chrono::seconds LEASE_DURATION{3};

/// Which lease owns local input: nobody, or (lease id, epoch). One per process in the program;
/// tests give each simulated machine its own.
class InputOwner {
 public:
  struct Holder {
    std::uint64_t lease_id = 0;
    std::uint64_t epoch = 0;
    bool operator==(const Holder&) const = default;
  };
  /// The current holder.
  std::optional<Holder> holder() const;

 private:
  friend class InputLease;
  mutable std::mutex mutex_;  // before any InputLease's state mutex
  std::optional<Holder> holder_;
};

/// One session's lease. Shared by the control channel, the pacer and the cleanup guards.
class InputLease {
 public:
  /// Takes the next lease id of the process.
  InputLease(std::shared_ptr<InputOwner> owner, std::shared_ptr<RemoteInput> input,
             const util::Clock& clock);
  InputLease(const InputLease&) = delete;
  InputLease& operator=(const InputLease&) = delete;

  std::uint64_t id() const { return id_; }

  /// Sets the controller platform once; true when it is now `platform` (set before or just
  /// now), false when another platform was set earlier. Unset leaves the cell empty.
  bool pin_controller_platform(protocol::RuntimePlatform platform);
  /// The pinned platform, Unset when none.
  protocol::RuntimePlatform controller_platform() const;

  /// Takes ownership for a new handoff ("ERR_TRANSPORT_LEASE_CONFLICT" when any lease owns
  /// input or the epoch is 0): inactive, empty injected state, deadline now + 3 s.
  ControlResult<void> reserve(std::uint64_t epoch);
  /// The handoff was carried out: active, deadline now + 3 s.
  ControlResult<void> activate(std::uint64_t epoch);
  /// Pushes the deadline to now + 3 s for a sequence newer than the last one.
  ControlResult<void> renew(std::uint64_t epoch, std::uint64_t sequence);
  /// Gives ownership back; what is pressed stays pressed.
  ControlResult<void> relinquish(std::uint64_t epoch);
  /// Whether the owner is exactly (this lease, epoch).
  bool owns(std::uint64_t epoch) const;
  /// True when the lease holds an epoch whose deadline has passed.
  bool expired() const;
  /// When the epoch the lease holds runs out; nothing while it holds none.
  std::optional<std::chrono::steady_clock::time_point> expiry() const;

  /// Runs `step(RemoteInput&)` when the owner is (this lease, epoch), the lease holds that
  /// epoch and, with `require_active`, it is active and unexpired; empty when not run.
  template <class Step>
  std::optional<std::invoke_result_t<Step&, RemoteInput&>> run_pointer_injection(
      std::uint64_t epoch, bool require_active, Step&& step) {
    return run_guarded(epoch, require_active, step);
  }
  /// The same guard for placing the pointer at a handoff's entry point.
  template <class Step>
  std::optional<std::invoke_result_t<Step&, RemoteInput&>> run_handoff_injection(
      std::uint64_t epoch, bool require_active, Step&& step) {
    return run_guarded(epoch, require_active, step);
  }

  /// Applies one reliable event; false (not applied) unless this lease owns input for the
  /// epoch and is active and unexpired, or when remote input refused the event harmlessly.
  ControlResult<bool> run_input_application(std::uint64_t epoch, const protocol::InputEvent& event);
  /// Deactivates and releases what remote input holds; the owner and epoch stay.
  ControlResult<void> release_pressed_input(std::uint64_t epoch);
  /// When this lease owns input (any epoch): deactivates, releases what is held and, when that
  /// worked, clears the epoch and the owner. Succeeds doing nothing otherwise.
  ControlResult<void> release_and_clear();

 private:
  friend class LeaseCleanup;
  struct State {
    protocol::InputState input;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::uint64_t epoch = 0;
    std::uint64_t last_renewal = 0;
    bool active = false;
  };

  bool owned_by_us(std::uint64_t epoch) const;  // owner mutex held
  bool unexpired(const State& s) const;
  void forget_owner();  // the last cleanup guard gives up on a failed release

  template <class Step>
  std::optional<std::invoke_result_t<Step&, RemoteInput&>> run_guarded(std::uint64_t epoch,
                                                                       bool require_active,
                                                                       Step& step) {
    std::lock_guard owner_lock(owner_->mutex_);
    std::lock_guard state_lock(state_mutex_);
    if (!owned_by_us(epoch) || state_.epoch != epoch) return std::nullopt;
    if (require_active && (!state_.active || !unexpired(state_))) return std::nullopt;
    protocol::ControllerPlatformScope tag(controller_platform());
    return step(*input_);
  }

  const std::uint64_t id_;
  const std::shared_ptr<InputOwner> owner_;
  const std::shared_ptr<RemoteInput> input_;
  const util::Clock& clock_;
  std::atomic<std::uint8_t> controller_platform_;
  std::atomic<std::uint32_t> cleanups_{0};
  mutable std::mutex state_mutex_;  // after the owner's mutex
  State state_;
};

/// Gives back the input a session held when the holder ends, however it ends. The session's
/// control future and its pointer receiver each hold one.
class LeaseCleanup {
 public:
  explicit LeaseCleanup(std::shared_ptr<InputLease> lease);
  LeaseCleanup(const LeaseCleanup&) = delete;
  LeaseCleanup& operator=(const LeaseCleanup&) = delete;
  /// Runs release_and_clear and logs a failure. When the last guard of the lease fails to
  /// release, the owner is cleared anyway: nothing would try again, and no session could take
  /// input until restart.
  ~LeaseCleanup();

 private:
  std::shared_ptr<InputLease> lease_;
};

}  // namespace control
