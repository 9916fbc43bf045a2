#pragma once
// Per-session link and input measurements: bounded sample lists, counters and percentiles.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <tuple>

#include "util/json.hpp"

namespace transport {

/// At most this many entries in every sample list; the oldest goes first.
inline constexpr std::size_t METRICS_FIFO_CAPACITY = 4096;
/// Send-to-applied delays above this are not recorded (µs).
inline constexpr std::uint64_t MAX_APPLIED_LATENCY_MICROS = 10'000'000;

struct LatencySummary {
  std::uint64_t count = 0;
  std::uint64_t p50 = 0, p95 = 0, p99 = 0;  // µs
  bool operator==(const LatencySummary&) const = default;
};

/// Nearest-rank p50/p95/p99 of the samples; `fallback` for each when there are none.
LatencySummary latency_summary(std::deque<std::uint64_t> samples, std::uint64_t fallback);

/// Microseconds of a duration, saturating; negative durations give 0.
std::uint64_t duration_micros(std::chrono::nanoseconds d);

/// Shared by the control channel, the pointer sender and receiver and the session table.
class SessionMetrics {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  void record_latency_sample(std::uint64_t rtt_micros);
  void track_pointer_input(std::uint64_t sequence, Instant sent);
  void cancel_pointer_input(std::uint64_t sequence);
  void track_reliable_input(std::uint64_t sequence, std::uint64_t event_micros);
  void cancel_reliable_input(std::uint64_t sequence);
  void complete_pointer_input(std::uint64_t sequence, Instant arrived);
  void complete_reliable_input(std::uint64_t sequence, std::uint64_t arrived_wall_micros);

  LatencySummary rtt_summary(std::uint64_t current_rtt_micros) const;
  LatencySummary applied_summary() const;
  std::size_t pending_pointer_count() const;
  std::size_t pending_reliable_count() const;

  /// Raises a peak counter to `depth` if it is larger (never lowers it).
  static void raise_peak(std::atomic<std::uint64_t>& peak, std::uint64_t depth);

  std::atomic<std::uint64_t> reliable_frames_sent{0};
  std::atomic<std::uint64_t> reliable_frames_received{0};
  std::atomic<std::uint64_t> datagrams_sent{0};
  std::atomic<std::uint64_t> datagrams_received{0};
  std::atomic<std::uint64_t> datagrams_dropped_out_of_order{0};
  std::atomic<std::uint64_t> datagram_sequence_gaps{0};
  std::atomic<std::uint64_t> high_priority_queue_peak{0};
  std::atomic<std::uint64_t> reliable_input_queue_peak{0};

 private:
  struct PendingPointer {
    std::uint64_t sequence;
    Instant sent;
  };
  struct PendingReliable {
    std::uint64_t sequence;
    std::uint64_t event_micros;  // µs since the Unix epoch
  };
  void push_applied(std::uint64_t micros);  // with samples_mutex_ held

  mutable std::mutex rtt_mutex_;
  std::deque<std::uint64_t> rtt_;
  mutable std::mutex samples_mutex_;  // the three lists below
  std::deque<PendingPointer> pending_pointer_;
  std::deque<PendingReliable> pending_reliable_;
  std::deque<std::uint64_t> applied_;
};

/// Live values the status snapshot adds to the counters.
struct SessionLiveState {
  std::uint64_t rtt_micros = 0;
  std::uint64_t high_priority_queue_depth = 0;
  std::uint64_t reliable_input_queue_depth = 0;
  bool pointer_pending = false;
};

/// The summary the page sees for one session.
struct SessionMetricsView {
  std::uint64_t rtt_micros = 0;
  LatencySummary rtt;
  LatencySummary input_applied;
  std::uint64_t high_priority_queue_depth = 0;
  std::uint64_t reliable_input_queue_depth = 0;
  std::uint64_t high_priority_queue_peak = 0;
  std::uint64_t reliable_input_queue_peak = 0;
  bool pointer_pending = false;
  std::uint64_t reliable_frames_sent = 0;
  std::uint64_t reliable_frames_received = 0;
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagrams_received = 0;
  std::uint64_t datagrams_dropped_out_of_order = 0;
  std::uint64_t datagram_sequence_gaps = 0;

  static SessionMetricsView build(const SessionMetrics& metrics, const SessionLiveState& live);
  util::OrderedJson to_json() const;
};

}  // namespace transport
