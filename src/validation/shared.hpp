#pragma once
// The validation's shared state behind ValidationService, and the loop that ticks it.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/notify.hpp"
#include "validation/validation.hpp"

namespace validation {

class ValidationShared {
 public:
  ValidationShared(ValidationDeps deps, std::expected<std::string, std::string> executable_hash);
  /// Wakes the loop so that it sees the state gone and ends.
  ~ValidationShared();
  ValidationShared(const ValidationShared&) = delete;
  ValidationShared& operator=(const ValidationShared&) = delete;

  /// Sends "interop-validation-changed" with `status`; the sink's failures are its own.
  void emit(const ValidationStatus& status) const;
  /// One check of the run on `session_id` begun on connection `generation`; takes no lock.
  ValidationObservation observe(const std::string& session_id, const std::string& generation) const;
  /// One tick of the loop: observe the running run and apply the result if the run is still
  /// the one observed. Emits once while a run is in progress; does nothing otherwise.
  void tick();
  bool running() const;
  /// Rung when a run begins, so that an idle loop starts ticking.
  const std::shared_ptr<runtime::Notify>& wake() const { return wake_; }

  std::expected<ValidationStatus, std::string> begin(const std::string& session_id);
  ValidationStatus cancel();
  ValidationStatus status() const;
  std::expected<ValidationReport, std::string> report() const;
  std::expected<RecoveryProbeResult, std::string> run_recovery_probe(const std::string& session_id);

 private:
  std::optional<transport::TransportSessionView> find_authenticated_session(
      const std::string& session_id) const;
  std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start) const;

  const ValidationDeps deps_;
  const std::expected<std::string, std::string> executable_hash_;
  std::shared_ptr<runtime::Notify> wake_;

  // Lock order: emit_mutex_, then mutex_. The emit lock only keeps events in the order their
  // copies were taken, so that the page's last view is the newest; mutex_ is never held while
  // emitting, observing or probing.
  mutable std::mutex emit_mutex_;
  mutable std::mutex mutex_;
  ValidationStatus status_;
  std::optional<std::chrono::steady_clock::time_point> start_;  // set while running
  std::uint64_t run_serial_ = 0;  // one per begin: a tick applies only to the run it observed
  std::optional<ValidationPreconditions> preconditions_;
};

/// The loop: ticks once a second while a run is in progress and sleeps on the wake-up while
/// none is; ends when the shared state is gone. Holds only a weak reference to it.
asio::awaitable<void> run_validation_loop(std::weak_ptr<ValidationShared> shared,
                                          std::shared_ptr<runtime::Notify> wake);

}  // namespace validation
