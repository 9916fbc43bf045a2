#pragma once
// The controlling side of pointer motion: captured deltas are summed into a per-session
// accumulator, and one task drains it into at most one datagram per 2 ms.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "transport/control/handoff_state.hpp"
#include "transport/metrics/metrics.hpp"
#include "transport/pointer/datagram.hpp"
#include "transport/pointer/report.hpp"
#include "util/clock.hpp"

namespace pointer {

/// The largest delta one accumulate call accepts per axis.
inline constexpr std::int32_t MAX_CAPTURED_DELTA = 32'767;
/// At most one datagram per this interval.
inline constexpr std::chrono::milliseconds SEND_INTERVAL{2};

/// The connection as the pointer path uses it.
class DatagramLink {
 public:
  virtual ~DatagramLink() = default;
  /// Hands one unreliable datagram to the connection; the error is the connection's text.
  virtual asio::awaitable<std::expected<void, std::string>> send_datagram(
      std::span<const std::uint8_t> datagram) = 0;
  /// The next datagram received; the error is the connection's text.
  virtual asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>>
  recv_datagram() = 0;
  /// A number that stays fixed for the life of the connection, for the logs.
  virtual std::uint64_t stable_id() const = 0;
  /// The peer's socket address, for the logs.
  virtual std::string peer_address() const = 0;
  /// Closes the connection with an application code and reason; returns at once.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  /// Sends one datagram on the calling thread when the connection can take it at once without
  /// waiting; nothing when it cannot, and the datagram then goes through send_datagram.
  virtual std::optional<std::expected<void, std::string>> try_send_now(
      std::span<const std::uint8_t> /*datagram*/) {
    return std::nullopt;
  }
};

/// Motion summed by the adders and taken by the sender; every field is an atomic.
struct PointerAccumulator {
  std::atomic<std::int64_t> dx_sum{0};
  std::atomic<std::int64_t> dy_sum{0};
  std::atomic<std::uint64_t> captured{0};       // accepted non-zero adds in the window
  std::atomic<std::uint64_t> max_magnitude{0};  // largest max(|dx|, |dy|) of one add
  std::atomic<std::uint64_t> clamped{0};        // drains whose sums were clamped
};

/// When the sender task drains. It never drains on a timer alone: with no motion it sleeps on
/// the motion notification (woken also by the handle's release, and once at the end of a
/// statistics window that holds motion). A move is drained as soon as it arrives when the
/// previous datagram's due instant is 2 ms or more behind; otherwise at that due instant + 2 ms,
/// with whatever else arrived meanwhile.
class SenderMachine {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  enum class Drain : std::uint8_t { Empty, Discarded, Sent };
  /// Motion arrived at `arrival` (the instant it was added).
  void on_motion(Instant arrival);
  /// When the drain of the motion waiting is due; nothing while no motion waits.
  std::optional<Instant> drain_due() const { return due_; }
  /// The drain that was due ran at `now` with this outcome.
  void drained(Instant now, Drain outcome);

 private:
  std::optional<Instant> due_;
  std::optional<Instant> last_sent_due_;  // the due instant of the last datagram sent
};

/// The per-session handle. The last handle's release wakes the task, which stops.
class PointerSender {
 public:
  /// Creates the sender and starts its task on the runtime. Motion is accepted only under a
  /// token that is both the sender's lease epoch and the session's current epoch.
  static std::shared_ptr<PointerSender> create(std::shared_ptr<DatagramLink> link,
                                               std::shared_ptr<transport::SessionMetrics> metrics,
                                               std::shared_ptr<control::HandoffState> handoff,
                                               bool latency_sampling, runtime::Runtime& runtime,
                                               const util::Clock& clock);
  ~PointerSender();

  /// Adds one captured delta. While the task is busy it takes no lock and allocates nothing.
  /// When the task sleeps waiting for motion and the move may leave at once, the adder's thread
  /// sends the datagram itself (the task stays asleep); otherwise it notes the move's instant
  /// and wakes the task.
  std::expected<void, PointerError> accumulate(std::uint64_t token, std::int32_t dx,
                                               std::int32_t dy);
  /// Sets the epoch under which motion is sent (0: none) and drops the motion summed so far.
  void set_lease_epoch(std::uint64_t epoch);
  std::uint64_t lease_epoch() const { return shared_->lease_epoch.load(); }
  /// Whether summed motion waits to be sent.
  bool has_pending_motion() const;
  /// Whether the task sleeps until motion arrives.
  bool waiting_for_motion() const { return shared_->waiting_for_motion.load(); }

  /// A drained datagram on its way out.
  struct Outgoing {
    std::array<std::uint8_t, POINTER_DATAGRAM_SIZE> bytes{};
    std::uint64_t sequence = 0;
    bool sampled = false;
  };

  /// What the handle and the task share.
  struct Shared {
    PointerAccumulator accumulator;
    std::atomic<std::uint64_t> lease_epoch{0};
    std::atomic<bool> stop{false};
    // Mirrors `parked` for the adders' lock-free look; written under `drain_mutex`.
    std::atomic<bool> waiting_for_motion{false};
    // The task has seen that the current statistics window holds motion sent by adders, so it
    // wakes at the window's end; cleared when the window rolls over.
    std::atomic<bool> window_noted{false};
    runtime::Notify wake;
    const util::Clock* clock = nullptr;
    std::atomic<std::uint64_t> sequence{0};
    std::shared_ptr<control::HandoffState> handoff;
    std::shared_ptr<DatagramLink> link;
    std::shared_ptr<transport::SessionMetrics> metrics;
    bool latency_sampling = false;

    // Never held across a wait or a send by the task. An adder holds it while it sends a
    // datagram itself, then the connection's own lock (tried, never waited for).
    std::mutex drain_mutex;
    SenderMachine machine;                // drain_mutex
    bool parked = false;                  // drain_mutex: the task sleeps until motion or a wake-up
    std::optional<Outgoing> handed_over;  // drain_mutex: drained by an adder, sent by the task
    // drain_mutex: drains and sends for the parked task when a drain comes due (or wakes it
    // when the connection cannot take the datagram at once), and the instant it is armed for.
    // Armed by whoever finds the drain due later; never cancelled (a cancelled wait still
    // wakes a worker).
    // It is the task's own timer (it lives in the task's frame); null once the task is gone.
    asio::steady_timer* due_timer = nullptr;
    std::optional<std::chrono::steady_clock::time_point> due_timer_at;
  };

 private:
  explicit PointerSender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

/// The datagram's motion after a drain: the sums clamped to ±262,144, and whether they were.
struct DrainedMotion {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool clamped = false;
};
DrainedMotion clamp_drained(std::int64_t dx, std::int64_t dy);

}  // namespace pointer
