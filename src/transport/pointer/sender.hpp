#pragma once
// The controlling side of pointer motion: captured deltas are summed into a per-session
// accumulator, and one task drains it into at most one datagram per 2 ms.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "transport/control/handoff_state.hpp"
#include "transport/metrics/metrics.hpp"
#include "transport/pointer/datagram.hpp"
#include "util/clock.hpp"

namespace pointer {

/// The largest delta one accumulate call accepts per axis.
inline constexpr std::int32_t MAX_CAPTURED_DELTA = 32'767;
/// At most one datagram per this interval.
inline constexpr std::chrono::milliseconds SEND_INTERVAL{2};
/// Empty drains before the task parks, and how long it then sleeps between checks.
inline constexpr std::uint32_t IDLE_DRAINS_BEFORE_PARKING = 50;
inline constexpr std::chrono::milliseconds PARKED_WAIT{100};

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
};

/// Motion summed by the adders and taken by the sender; every field is an atomic.
struct PointerAccumulator {
  std::atomic<std::int64_t> dx_sum{0};
  std::atomic<std::int64_t> dy_sum{0};
  std::atomic<std::uint64_t> captured{0};       // accepted non-zero adds in the window
  std::atomic<std::uint64_t> max_magnitude{0};  // largest max(|dx|, |dy|) of one add
  std::atomic<std::uint64_t> clamped{0};        // drains whose sums were clamped
};

/// When the sender task drains. Ticks every 2 ms while motion flows; after 50 empty drains it
/// parks and checks every 100 ms. Motion that arrives when no datagram went out in the last
/// 2 ms is drained at once; otherwise it waits for the 2 ms since that datagram, and every
/// datagram restarts the interval (from the instant its drain was due).
class SenderMachine {
 public:
  enum class Drain : std::uint8_t { Empty, Discarded, Sent };
  explicit SenderMachine(std::chrono::steady_clock::time_point start) : next_(start) {}
  std::chrono::steady_clock::time_point next_deadline() const { return next_; }
  /// Whether motion arriving at `now` may cut the current wait short.
  bool motion_cuts_wait(std::chrono::steady_clock::time_point now) const;
  /// Motion was added at `now`.
  void on_motion(std::chrono::steady_clock::time_point now);
  /// A drain that was due at next_deadline() ran at `now` with this outcome.
  void drained(std::chrono::steady_clock::time_point now, Drain outcome);
  bool parked() const { return idle_ >= IDLE_DRAINS_BEFORE_PARKING; }

 private:
  std::chrono::steady_clock::time_point next_;
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
  std::uint32_t idle_ = 0;
};

/// The per-session handle. The last handle's release stops the task (within 100 ms).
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

  /// Adds one captured delta. Takes no lock and allocates nothing, except the one wake-up of
  /// a task that waits for motion.
  std::expected<void, PointerError> accumulate(std::uint64_t token, std::int32_t dx,
                                               std::int32_t dy);
  /// Sets the epoch under which motion is sent (0: none) and drops the motion summed so far.
  void set_lease_epoch(std::uint64_t epoch);
  std::uint64_t lease_epoch() const { return shared_->lease_epoch.load(); }
  /// Whether summed motion waits to be sent.
  bool has_pending_motion() const;

  /// What the handle and the task share.
  struct Shared {
    PointerAccumulator accumulator;
    std::atomic<std::uint64_t> lease_epoch{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> waiting_for_motion{false};
    runtime::Notify wake;
    std::atomic<std::uint64_t> sequence{0};
    std::shared_ptr<control::HandoffState> handoff;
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
