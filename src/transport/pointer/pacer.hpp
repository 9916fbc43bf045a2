#pragma once
// The controlled side's pacer: injects each accepted datagram's motion under the input lease,
// carries out handoff commands and notices the return edge. It runs on the session's
// "marlune-pacer" thread, which sleeps until it has work or a deadline of its own; while that
// thread is idle, the receive loop injects a datagram itself, on the thread that read it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/runtime/bounded_queue.hpp"
#include "transport/control/channel.hpp"
#include "transport/pointer/report.hpp"

namespace pointer {

/// Items the pacer queue holds at most; more are dropped and counted.
inline constexpr std::size_t PACER_QUEUE_CAPACITY = 64;
/// How often the displays are compared with those of an active handoff.
inline constexpr std::chrono::milliseconds DISPLAY_CHECK{250};

/// One accepted datagram on its way to injection.
struct PacerItem {
  std::chrono::steady_clock::time_point arrival;
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
};

/// The pacer thread's queue and doorbell: items, a ring (a handoff command, a stop) and the
/// close all wake its one wait.
class PacerQueue {
 public:
  enum class Push : std::uint8_t { queued, full, closed };
  /// Queues without waiting; refused when 64 items wait or the queue is closed.
  Push try_push(PacerItem item);
  std::optional<PacerItem> try_pop();
  std::size_t size() const;
  bool closed_and_empty() const;
  /// Wakes the wait (or the next one) without an item.
  void ring();
  /// Refuses further items and wakes the wait.
  void close();
  /// Waits until an item is queued, the bell rang or the queue closed, or at most `limit`
  /// (none: no limit). Takes the ring.
  void wait(std::optional<std::chrono::steady_clock::duration> limit);
  /// Waits so far, and the limit of the last one; for tests.
  std::uint64_t waits() const;
  std::optional<std::chrono::steady_clock::duration> last_limit() const;
  /// Whether a wait is in progress; for tests.
  bool waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PacerItem> items_;
  bool rung_ = false;
  bool closed_ = false;
  bool waiting_ = false;
  std::uint64_t waits_ = 0;
  std::optional<std::chrono::steady_clock::duration> last_limit_;
};

/// When the pacer must look again with nothing queued: the lease's expiry while it holds an
/// epoch, the next display check while a handoff is active, and the end of a statistics
/// window that holds packets. Nothing: it sleeps until it is woken.
struct PacerDeadlines {
  std::optional<std::chrono::steady_clock::time_point> lease_expiry;
  bool handoff_active = false;
  std::chrono::steady_clock::time_point display_check;  // the last one
  bool window_has_packets = false;
  std::chrono::steady_clock::time_point window_start;
};
std::optional<std::chrono::steady_clock::time_point> next_pacer_deadline(const PacerDeadlines& d);

/// The pacer of one session. run() is the body of the pacer thread; try_inline() lets the
/// receive loop inject one item while that thread has nothing to do.
class Pacer {
 public:
  Pacer(std::shared_ptr<control::ControlChannel> channel, PacerQueue& queue,
        std::atomic<bool>& stop, std::shared_ptr<runtime::BoundedQueue<std::uint64_t>> acks,
        std::shared_ptr<Reports> reports);
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  /// Runs until the stop flag, a closed queue or a stop cause; then gives the lease back.
  void run();
  /// Injects `item` on the calling thread when the pacer thread is idle and would take it
  /// next with nothing before it (no item queued, no handoff command, no lease expiry, no
  /// display check due); false when the item must go through the queue instead.
  bool try_inline(const PacerItem& item);
  /// Set when the inline path caught an exception; the pacer thread then ends as by one.
  bool panicked() const { return panicked_.load(); }

 private:
  struct Active;
  void handle(control::HandoffCommand command);
  bool take(const PacerItem& item);  // steps of one item; true when the pacer stops
  bool inject(const PacerItem& item);
  void stop_with(const std::string& text);
  void roll_window(std::chrono::steady_clock::time_point now);
  void roll_idle_window(std::chrono::steady_clock::time_point now);
  std::string stats_line() const;
  void reset_window(std::chrono::steady_clock::time_point now);

  std::shared_ptr<control::ControlChannel> channel_;
  const util::Clock& clock_;
  PacerQueue& queue_;
  std::atomic<bool>& stop_;
  std::shared_ptr<runtime::BoundedQueue<std::uint64_t>> acks_;
  std::shared_ptr<Reports> reports_;
  std::atomic<bool> panicked_{false};

  // Everything below belongs to whichever thread holds mutex_: the pacer thread for its whole
  // pass, the receive loop for one inline item.
  std::mutex mutex_;
  bool running_ = false;
  bool leaving_ = false;  // an inline item stopped the pacer; its thread finishes the stop
  std::unique_ptr<Active> active_;
  std::chrono::steady_clock::time_point display_check_;
  std::chrono::steady_clock::time_point window_start_;
  std::uint64_t last_seq_ = 0, packets_ = 0, queue_depth_max_ = 0, delta_max_ = 0;
  std::int64_t received_dx_ = 0, received_dy_ = 0, injected_dx_ = 0, injected_dy_ = 0;
  std::uint64_t inject_calls_ = 0, inject_failed_ = 0, ack_dropped_ = 0;
  std::uint64_t queue_wait_max_us_ = 0, inject_max_us_ = 0, reports_dropped_ = 0;
};

}  // namespace pointer
