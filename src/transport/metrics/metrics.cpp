#include "transport/metrics/metrics.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace transport {
namespace {

template <typename T>
void push_bounded(std::deque<T>& fifo, T value) {
  if (fifo.size() >= METRICS_FIFO_CAPACITY) fifo.pop_front();
  fifo.push_back(std::move(value));
}

// Removes the oldest entry with this sequence; returns it when there was one.
template <typename T>
std::optional<T> take_by_sequence(std::deque<T>& fifo, std::uint64_t sequence) {
  auto it =
      std::find_if(fifo.begin(), fifo.end(), [&](const T& e) { return e.sequence == sequence; });
  if (it == fifo.end()) return std::nullopt;
  T found = *it;
  fifo.erase(it);
  return found;
}

std::uint64_t nearest_rank(const std::vector<std::uint64_t>& sorted, std::uint64_t percent) {
  const std::uint64_t n = sorted.size();
  std::uint64_t rank = n * percent / 100 + ((n * percent) % 100 != 0 ? 1 : 0);
  std::uint64_t index = rank == 0 ? 0 : rank - 1;
  return sorted[std::min(index, n - 1)];
}

}  // namespace

LatencySummary latency_summary(std::deque<std::uint64_t> samples, std::uint64_t fallback) {
  if (samples.empty()) return {0, fallback, fallback, fallback};
  std::vector<std::uint64_t> sorted(samples.begin(), samples.end());
  std::sort(sorted.begin(), sorted.end());
  return {sorted.size(), nearest_rank(sorted, 50), nearest_rank(sorted, 95),
          nearest_rank(sorted, 99)};
}

std::uint64_t duration_micros(std::chrono::nanoseconds d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(d.count() / 1000);
}

void SessionMetrics::raise_peak(std::atomic<std::uint64_t>& peak, std::uint64_t depth) {
  std::uint64_t seen = peak.load(std::memory_order_relaxed);
  while (depth > seen && !peak.compare_exchange_weak(seen, depth, std::memory_order_relaxed)) {
  }
}

void SessionMetrics::record_latency_sample(std::uint64_t rtt_micros) {
  std::lock_guard lock(rtt_mutex_);
  push_bounded(rtt_, rtt_micros);
}

void SessionMetrics::track_pointer_input(std::uint64_t sequence, Instant sent) {
  std::lock_guard lock(samples_mutex_);
  push_bounded(pending_pointer_, PendingPointer{sequence, sent});
}

void SessionMetrics::cancel_pointer_input(std::uint64_t sequence) {
  std::lock_guard lock(samples_mutex_);
  take_by_sequence(pending_pointer_, sequence);
}

void SessionMetrics::track_reliable_input(std::uint64_t sequence, std::uint64_t event_micros) {
  std::lock_guard lock(samples_mutex_);
  push_bounded(pending_reliable_, PendingReliable{sequence, event_micros});
}

void SessionMetrics::cancel_reliable_input(std::uint64_t sequence) {
  std::lock_guard lock(samples_mutex_);
  take_by_sequence(pending_reliable_, sequence);
}

void SessionMetrics::push_applied(std::uint64_t micros) {
  if (micros <= MAX_APPLIED_LATENCY_MICROS) push_bounded(applied_, micros);
}

void SessionMetrics::complete_pointer_input(std::uint64_t sequence, Instant arrived) {
  std::lock_guard lock(samples_mutex_);
  auto sample = take_by_sequence(pending_pointer_, sequence);
  if (!sample || arrived < sample->sent) return;
  push_applied(duration_micros(arrived - sample->sent));
}

void SessionMetrics::complete_reliable_input(std::uint64_t sequence,
                                             std::uint64_t arrived_wall_micros) {
  std::lock_guard lock(samples_mutex_);
  auto sample = take_by_sequence(pending_reliable_, sequence);
  if (!sample || arrived_wall_micros < sample->event_micros) return;
  push_applied(arrived_wall_micros - sample->event_micros);
}

LatencySummary SessionMetrics::rtt_summary(std::uint64_t current_rtt_micros) const {
  std::deque<std::uint64_t> copy;
  {
    std::lock_guard lock(rtt_mutex_);
    copy = rtt_;
  }
  return latency_summary(std::move(copy), current_rtt_micros);
}

LatencySummary SessionMetrics::applied_summary() const {
  std::deque<std::uint64_t> copy;
  {
    std::lock_guard lock(samples_mutex_);
    copy = applied_;
  }
  return latency_summary(std::move(copy), 0);
}

std::size_t SessionMetrics::pending_pointer_count() const {
  std::lock_guard lock(samples_mutex_);
  return pending_pointer_.size();
}

std::size_t SessionMetrics::pending_reliable_count() const {
  std::lock_guard lock(samples_mutex_);
  return pending_reliable_.size();
}

SessionMetricsView SessionMetricsView::build(const SessionMetrics& m,
                                             const SessionLiveState& live) {
  SessionMetricsView v;
  v.rtt_micros = live.rtt_micros;
  v.rtt = m.rtt_summary(live.rtt_micros);
  v.input_applied = m.applied_summary();
  v.high_priority_queue_depth = live.high_priority_queue_depth;
  v.reliable_input_queue_depth = live.reliable_input_queue_depth;
  v.high_priority_queue_peak = m.high_priority_queue_peak.load();
  v.reliable_input_queue_peak = m.reliable_input_queue_peak.load();
  v.pointer_pending = live.pointer_pending;
  v.reliable_frames_sent = m.reliable_frames_sent.load();
  v.reliable_frames_received = m.reliable_frames_received.load();
  v.datagrams_sent = m.datagrams_sent.load();
  v.datagrams_received = m.datagrams_received.load();
  v.datagrams_dropped_out_of_order = m.datagrams_dropped_out_of_order.load();
  v.datagram_sequence_gaps = m.datagram_sequence_gaps.load();
  return v;
}

util::OrderedJson SessionMetricsView::to_json() const {
  util::OrderedJson j;
  j["rttMicros"] = rtt_micros;
  j["rttSampleCount"] = rtt.count;
  j["rttP50Micros"] = rtt.p50;
  j["rttP95Micros"] = rtt.p95;
  j["rttP99Micros"] = rtt.p99;
  j["inputAppliedSampleCount"] = input_applied.count;
  j["inputAppliedP50Micros"] = input_applied.p50;
  j["inputAppliedP95Micros"] = input_applied.p95;
  j["inputAppliedP99Micros"] = input_applied.p99;
  j["highPriorityQueueDepth"] = high_priority_queue_depth;
  j["reliableInputQueueDepth"] = reliable_input_queue_depth;
  j["highPriorityQueuePeak"] = high_priority_queue_peak;
  j["reliableInputQueuePeak"] = reliable_input_queue_peak;
  j["pointerPending"] = pointer_pending;
  j["reliableFramesSent"] = reliable_frames_sent;
  j["reliableFramesReceived"] = reliable_frames_received;
  j["datagramsSent"] = datagrams_sent;
  j["datagramsReceived"] = datagrams_received;
  j["datagramsDroppedOutOfOrder"] = datagrams_dropped_out_of_order;
  j["datagramSequenceGaps"] = datagram_sequence_gaps;
  return j;
}

}  // namespace transport
