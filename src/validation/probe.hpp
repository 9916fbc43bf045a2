#pragma once
// The recovery probe's measurement: the result record and the pure tracker that the driver
// feeds one poll at a time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace validation {

/// How long the probe waits for both recoveries after closing the connection.
inline constexpr std::uint64_t PROBE_LIMIT_MILLIS = 1500;
/// Both recoveries within this count as a pass.
inline constexpr std::uint64_t PROBE_PASS_MILLIS = 1000;
inline constexpr std::chrono::milliseconds PROBE_POLL_INTERVAL{10};

struct RecoveryProbeResult {
  std::uint64_t started_at_millis = 0;  // ms since the Unix epoch
  std::optional<std::uint64_t> local_recovery_millis;
  std::optional<std::uint64_t> session_transition_millis;
  bool within_one_second = false;
  std::string detail;  // "ERR_VALIDATION_RECOVERY_OK" or "ERR_VALIDATION_RECOVERY_SLOW"

  util::OrderedJson to_json() const;
};

/// Whole milliseconds of `d`: seconds × 1000 + nanoseconds / 1,000,000, saturating; a negative
/// duration is 0.
std::uint64_t elapsed_millis(std::chrono::steady_clock::duration d);

/// Records when local input came back and when the session left the table.
class RecoveryProbeTracker {
 public:
  explicit RecoveryProbeTracker(std::uint64_t started_at_millis)
      : started_at_millis_(started_at_millis) {}

  bool local_seen() const { return local_.has_value(); }
  bool session_seen() const { return session_.has_value(); }
  /// One poll at `elapsed` ms after the close; what is seen for the first time is recorded.
  /// Returns true when the probe should stop (both seen, or the time is up).
  bool poll(std::uint64_t elapsed, bool local_recovered, bool session_gone);
  RecoveryProbeResult result() const;

 private:
  std::uint64_t started_at_millis_;
  std::optional<std::uint64_t> local_;
  std::optional<std::uint64_t> session_;
};

}  // namespace validation
