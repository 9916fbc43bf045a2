#include "transport/metrics/metrics.hpp"

#include <gtest/gtest.h>

namespace transport {
namespace {

using namespace std::chrono_literals;

TEST(LatencySummaryTest, NearestRankTable) {
  struct Case {
    std::deque<std::uint64_t> samples;
    LatencySummary expected;
  };
  std::deque<std::uint64_t> full;
  for (std::uint64_t i = 0; i < 4096; ++i) full.push_back(4095 - i);  // reversed on purpose
  const Case cases[] = {
      {{}, {0, 77, 77, 77}},
      {{5}, {1, 5, 5, 5}},
      {{9, 3}, {2, 3, 9, 9}},
      {{40, 10, 30, 20}, {4, 20, 40, 40}},
      {full, {4096, 2047, 3891, 4055}},
  };
  for (const auto& c : cases) EXPECT_EQ(latency_summary(c.samples, 77), c.expected);
}

TEST(SessionMetricsTest, FifoKeepsTheNewest4096) {
  SessionMetrics m;
  for (std::uint64_t i = 1; i <= 4097; ++i) m.record_latency_sample(i);
  auto s = m.rtt_summary(0);
  EXPECT_EQ(s.count, 4096u);
  // Sample 1 was pushed out: the smallest left is 2, so p50 is 2 + 2047.
  EXPECT_EQ(s.p50, 2049u);
  EXPECT_EQ(m.rtt_summary(123), s);
  SessionMetrics empty;
  EXPECT_EQ(empty.rtt_summary(123), (LatencySummary{0, 123, 123, 123}));
  EXPECT_EQ(empty.applied_summary(), (LatencySummary{0, 0, 0, 0}));
}

TEST(SessionMetricsTest, AppliedLatencyRules) {
  SessionMetrics m;
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  m.track_pointer_input(64, t0);
  m.track_pointer_input(128, t0);
  m.track_pointer_input(192, t0);
  m.complete_pointer_input(64, t0 + 10s);         // exactly 10 s: recorded
  m.complete_pointer_input(128, t0 + 10s + 1us);  // 1 µs over: dropped, entry removed
  m.cancel_pointer_input(192);
  m.complete_pointer_input(192, t0 + 1ms);  // cancelled: nothing
  m.complete_pointer_input(999, t0 + 1ms);  // never tracked: nothing
  EXPECT_EQ(m.pending_pointer_count(), 0u);

  m.track_reliable_input(1, 5'000'000);
  m.track_reliable_input(2, 5'000'000);
  m.complete_reliable_input(1, 5'000'250);  // 250 µs
  m.complete_reliable_input(2, 4'999'999);  // clock before the event: dropped
  EXPECT_EQ(m.pending_reliable_count(), 0u);

  auto s = m.applied_summary();
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.p50, 250u);
  EXPECT_EQ(s.p99, 10'000'000u);
}

TEST(SessionMetricsTest, CancelRemovesTheOldestMatchOnly) {
  SessionMetrics m;
  m.track_reliable_input(7, 100);
  m.track_reliable_input(7, 200);
  m.cancel_reliable_input(7);
  m.complete_reliable_input(7, 250);  // matches the second entry (event at 200)
  EXPECT_EQ(m.applied_summary().p50, 50u);
}

TEST(SessionMetricsTest, ViewJsonKeyOrderAndPeaks) {
  SessionMetrics m;
  SessionMetrics::raise_peak(m.high_priority_queue_peak, 3);
  SessionMetrics::raise_peak(m.high_priority_queue_peak, 1);
  m.datagrams_sent = 9;
  auto v = SessionMetricsView::build(m, {1500, 2, 0, true});
  EXPECT_EQ(
      util::dump_lossy(v.to_json()),
      "{\"rttMicros\":1500,\"rttSampleCount\":0,\"rttP50Micros\":1500,\"rttP95Micros\":1500,"
      "\"rttP99Micros\":1500,\"inputAppliedSampleCount\":0,\"inputAppliedP50Micros\":0,"
      "\"inputAppliedP95Micros\":0,\"inputAppliedP99Micros\":0,\"highPriorityQueueDepth\":2,"
      "\"reliableInputQueueDepth\":0,\"highPriorityQueuePeak\":3,\"reliableInputQueuePeak\":0,"
      "\"pointerPending\":true,\"reliableFramesSent\":0,\"reliableFramesReceived\":0,"
      "\"datagramsSent\":9,\"datagramsReceived\":0,\"datagramsDroppedOutOfOrder\":0,"
      "\"datagramSequenceGaps\":0}");
}

}  // namespace
}  // namespace transport
