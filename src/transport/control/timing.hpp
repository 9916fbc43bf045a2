#pragma once
// The time limits of the control protocol, in one place.

#include <chrono>

namespace control::timing {

using namespace std::chrono_literals;

/// Interval of the heartbeat task.
inline constexpr std::chrono::milliseconds HEARTBEAT_INTERVAL = 250ms;
/// A peer silent this long is cut off.
inline constexpr std::chrono::seconds SILENCE_LIMIT = 15s;
/// A Heartbeat write slower than this is logged and skipped.
inline constexpr std::chrono::seconds HEARTBEAT_WRITE_LIMIT = 15s;
/// The controller renews once this much has passed since the last confirmed renewal.
inline constexpr std::chrono::milliseconds RENEW_AFTER = 750ms;
/// How long a LeaseRenew waits for its acknowledgement.
inline constexpr std::chrono::seconds RENEWAL_ACK_LIMIT = 1s;
/// Without a confirmed renewal this long, a failed renewal gives the lease up.
inline constexpr std::chrono::milliseconds RENEWAL_GRACE = 2400ms;
/// How long a HandoffBegin or HandoffCancel waits for its HandoffResult.
inline constexpr std::chrono::milliseconds HANDOFF_RESULT_LIMIT = 1500ms;
/// How long the pacer thread is given to carry out a handoff command.
inline constexpr std::chrono::seconds PACER_HANDOFF_LIMIT = 1s;

}  // namespace control::timing
