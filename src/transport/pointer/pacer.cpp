#include "transport/pointer/pacer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "diagnostics/diagnostics.hpp"
#include "transport/control/lease.hpp"

namespace pointer {
namespace {

using Clock = std::chrono::steady_clock;
using M = control::ControlMessage;

constexpr std::chrono::milliseconds RETURN_GRACE{350};
constexpr std::uint64_t ACK_EVERY = 64;

std::uint64_t micros(Clock::duration d) {
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}
std::uint64_t magnitude(std::int32_t dx, std::int32_t dy) {
  return static_cast<std::uint64_t>(
      std::max(std::abs(static_cast<std::int64_t>(dx)), std::abs(static_cast<std::int64_t>(dy))));
}

// The boundary report to the controller; a failure ends remote control of this machine.
asio::awaitable<void> notify_pointer_boundary(std::shared_ptr<control::ControlChannel> channel,
                                              std::shared_ptr<Reports> reports, std::uint64_t epoch,
                                              protocol::EdgeDirection edge, double ratio) {
  control::ControlResult<void> sent;
  if (!std::isfinite(ratio) || ratio < 0.0 || ratio > 1.0) {
    sent = std::unexpected(control::ControlError::protocol("ERR_TRANSPORT_INVALID_RETURN_EDGE"));
  } else {
    const auto position = static_cast<std::uint32_t>(
        std::clamp(std::round(ratio * 1'000'000.0), 0.0, 4'294'967'295.0));
    M boundary{M::PointerBoundary{epoch, edge, position}};
    sent = co_await channel->sender->send(std::move(boundary));
  }
  if (sent) co_return;
  channel->closing = true;
  channel->handoff->current_epoch = 0;
  const auto text = diagnostics::clip_remote(sent.error().display());
  diagnostics::log_info("transport.lease", fmt::format("event=handoff_failed error={}", text));
  offer(*reports, fmt::format("event=notify_pointer_boundary_failed error={}", text), nullptr);
}

}  // namespace

// ---- the queue ----

PacerQueue::Push PacerQueue::try_push(PacerItem item) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Push::closed;
    if (items_.size() >= PACER_QUEUE_CAPACITY) return Push::full;
    items_.push_back(item);
  }
  ready_.notify_one();
  return Push::queued;
}

std::optional<PacerItem> PacerQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  auto item = items_.front();
  items_.pop_front();
  return item;
}

std::size_t PacerQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

bool PacerQueue::closed_and_empty() const {
  std::lock_guard lock(mutex_);
  return closed_ && items_.empty();
}

void PacerQueue::ring() {
  {
    std::lock_guard lock(mutex_);
    rung_ = true;
  }
  ready_.notify_one();
}

void PacerQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void PacerQueue::wait(std::optional<Clock::duration> limit) {
  std::unique_lock lock(mutex_);
  ++waits_;
  last_limit_ = limit;
  waiting_ = true;
  auto woken = [&] { return rung_ || closed_ || !items_.empty(); };
  if (limit) {
    ready_.wait_for(lock, *limit, woken);
  } else {
    ready_.wait(lock, woken);
  }
  waiting_ = false;
  rung_ = false;
}

std::uint64_t PacerQueue::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

std::optional<Clock::duration> PacerQueue::last_limit() const {
  std::lock_guard lock(mutex_);
  return last_limit_;
}

bool PacerQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::optional<Clock::time_point> next_pacer_deadline(const PacerDeadlines& d) {
  std::optional<Clock::time_point> next = d.lease_expiry;
  auto earliest = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
  if (d.handoff_active) earliest(d.display_check + DISPLAY_CHECK);
  if (d.window_has_packets) earliest(d.window_start + STATS_WINDOW);
  return next;
}

// ---- the pacer ----

struct Pacer::Active {
  std::unique_ptr<control::HandoffPlacement> placement;
  std::uint64_t epoch = 0;
  protocol::EdgeDirection edge = protocol::EdgeDirection::Left;
  Clock::time_point began;
};

Pacer::Pacer(std::shared_ptr<control::ControlChannel> channel, PacerQueue& queue,
             std::atomic<bool>& stop, std::shared_ptr<runtime::BoundedQueue<std::uint64_t>> acks,
             std::shared_ptr<Reports> reports)
    : channel_(std::move(channel)),
      clock_(*channel_->context.clock),
      queue_(queue),
      stop_(stop),
      acks_(std::move(acks)),
      reports_(std::move(reports)) {}

Pacer::~Pacer() = default;

void Pacer::run() {
  offer(*reports_,
        fmt::format("event=pointer_pacer_started mode=per_packet queue_capacity={}",
                    PACER_QUEUE_CAPACITY),
        nullptr);
  std::unique_lock lock(mutex_);
  reset_window(clock_.now());
  display_check_ = clock_.now();
  running_ = true;
  auto& lease = *channel_->lease;
  while (!stop_.load() && !leaving_) {
    if (lease.expired()) {
      // The controller went quiet, not this machine's injection: the session is retried.
      channel_->pointer_stopped = true;
      stop_with("输入租约已过期，已停止远控");
      break;
    }
    if (auto command = channel_->take_handoff_command()) handle(std::move(*command));
    if (clock_.now() - display_check_ >= DISPLAY_CHECK) {
      display_check_ = clock_.now();
      if (active_ && active_->placement->displays_changed()) {
        channel_->pointer_stopped = true;
        stop_with("目标显示器拓扑发生变化，已停止远控");
        break;
      }
    }
    auto item = queue_.try_pop();
    if (!item) {
      if (queue_.closed_and_empty()) break;
      // Nothing to do: sleep until an item, a handoff command or a stop, or until the next
      // deadline of this pass's own (none at all while no lease is held).
      const auto now = clock_.now();
      const auto deadline = next_pacer_deadline(
          {lease.expiry(), active_ != nullptr, display_check_, packets_ != 0, window_start_});
      std::optional<Clock::duration> limit;
      if (deadline) limit = std::max(*deadline - now, Clock::duration::zero());
      lock.unlock();
      queue_.wait(limit);
      lock.lock();
      if (leaving_) break;
      roll_idle_window(clock_.now());
      item = queue_.try_pop();
      if (!item && queue_.closed_and_empty()) break;
    }
    if (item && take(*item)) break;
    if (stop_.load()) break;
    roll_window(clock_.now());
  }
  if (auto released = lease.release_and_clear(); !released) {
    offer(*reports_, fmt::format("event=pacer_release_failed error={}", released.error().display()),
          nullptr);
  }
  offer(*reports_, stats_line(), nullptr);
  active_.reset();
}

bool Pacer::try_inline(const PacerItem& item) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !running_ || leaving_ || stop_.load()) return false;
  if (queue_.size() != 0) return false;  // what came first goes first
  // The steps of a pass before its item, where they have nothing to do; otherwise the pacer
  // thread, woken by the item, takes them in their order.
  if (channel_->lease->expired()) return false;
  if (channel_->handoff->handoff_command.with([](const auto& c) { return c.has_value(); })) {
    return false;
  }
  const auto now = clock_.now();
  if (now - display_check_ >= DISPLAY_CHECK) {
    if (active_) return false;
    display_check_ = now;  // nothing to compare without a handoff
  }
  try {
    roll_idle_window(now);
    const bool opens_window = packets_ == 0;
    if (take(item)) {
      leaving_ = true;  // the pacer thread gives the lease back and ends
      queue_.ring();
      return true;
    }
    roll_window(clock_.now());
    // The pacer thread sleeps on deadlines it computed before this window held packets.
    if (opens_window) queue_.ring();
  } catch (...) {
    panicked_ = true;
    leaving_ = true;
    queue_.ring();
  }
  return true;
}

void Pacer::handle(control::HandoffCommand command) {
  if (command.kind == control::HandoffCommand::Kind::Cancel) {
    active_.reset();
    command.completion.send(control::TextResult{});
    return;
  }
  using Placed = std::expected<std::unique_ptr<Active>, std::string>;
  auto ran = channel_->lease->run_handoff_injection(
      command.epoch, false, [&](control::RemoteInput& input) -> Placed {
        active_.reset();
        if (!command.entry_edge) return std::unique_ptr<Active>{};
        auto placement = input.begin_pointer_handoff(*command.entry_edge, command.ratio);
        if (!placement) return std::unexpected(placement.error());
        return std::make_unique<Active>(
            Active{std::move(*placement), command.epoch, *command.entry_edge, clock_.now()});
      });
  control::TextResult result;
  if (!ran) {
    result = std::unexpected(std::string("指针交接租约已失效"));
  } else if (!*ran) {
    result = std::unexpected(ran->error());
  } else if (**ran) {
    active_ = std::move(**ran);
  }
  command.completion.send(std::move(result));
}

bool Pacer::take(const PacerItem& item) {
  ++packets_;
  last_seq_ = item.sequence;
  queue_depth_max_ = std::max<std::uint64_t>(queue_depth_max_, queue_.size());
  delta_max_ = std::max(delta_max_, magnitude(item.dx, item.dy));
  queue_wait_max_us_ = std::max(queue_wait_max_us_, micros(clock_.now() - item.arrival));
  received_dx_ += item.dx;
  received_dy_ += item.dy;
  return inject(item);
}

// Returns whether the pacer stops.
bool Pacer::inject(const PacerItem& item) {
  ++inject_calls_;
  const auto start = clock_.now();
  auto& lease = *channel_->lease;
  auto ran = lease.run_pointer_injection(
      item.epoch, true, [&](control::RemoteInput& input) -> std::expected<void, std::string> {
        const auto peer = channel_->peer_platform();
        const auto tag = protocol::current_controller_platform();
        if (peer != tag || (peer != protocol::RuntimePlatform::Windows &&
                            peer != protocol::RuntimePlatform::Macos)) {
          return std::unexpected(protocol::InputError::event_creation(
                                     "unknown or mismatched pointer controller platform")
                                     .display());
        }
        return input.inject_pointer_move(item.dx, item.dy);
      });
  if (!ran) return false;  // not this lease's motion: dropped
  inject_max_us_ = std::max(inject_max_us_, micros(clock_.now() - start));
  if (*ran) {
    injected_dx_ += item.dx;
    injected_dy_ += item.dy;
    if (item.sequence % ACK_EVERY == 0 && !acks_->try_send(item.sequence)) ++ack_dropped_;
    if (!active_ || active_->epoch != item.epoch) return false;
    if (clock_.now() - active_->began < RETURN_GRACE) return false;
    const auto hit = active_->placement->reached_return_edge(item.dx, item.dy);
    if (!hit.reached) return false;
    if (auto released = lease.release_pressed_input(item.epoch); !released) {
      stop_with(released.error().display());
      offer(*reports_,
            fmt::format("event=boundary_release_failed error={}", released.error().display()),
            nullptr);
      return true;
    }
    channel_->context.runtime->spawn(
        notify_pointer_boundary(channel_, reports_, item.epoch, active_->edge, hit.ratio));
    active_.reset();
    return false;
  }
  ++inject_failed_;
  if (inject_failed_ == 1 || inject_failed_ % 100 == 0) {
    offer(
        *reports_,
        fmt::format("event=pointer_inject_failed error={} count={}", ran->error(), inject_failed_),
        nullptr);
  }
  stop_with(ran->error());
  if (auto released = lease.release_pressed_input(item.epoch); !released) {
    offer(*reports_,
          fmt::format("event=pointer_failure_release_failed error={}", released.error().display()),
          nullptr);
  }
  return true;
}

void Pacer::stop_with(const std::string& text) {
  channel_->closing = true;
  channel_->handoff->current_epoch = 0;
  diagnostics::log_info("transport.lease", fmt::format("event=handoff_failed error={}", text));
}

void Pacer::roll_window(Clock::time_point now) {
  if (now - window_start_ < STATS_WINDOW) return;
  if (packets_ != 0) offer(*reports_, stats_line(), &reports_dropped_);
  reset_window(now);
}

// The passes a polling pacer would have made while this one slept would each have restarted
// an empty window at its 2 s mark.
void Pacer::roll_idle_window(Clock::time_point now) {
  if (packets_ == 0) window_start_ = idle_window_start(window_start_, now);
}

std::string Pacer::stats_line() const {
  return fmt::format(
      "event=pointer_pacer_stats mode=per_packet window_ms={} last_seq={} packets={} "
      "queue_depth_max={} packet_delta_abs_max={} received_dx={} received_dy={} "
      "injected_dx={} injected_dy={} inject_calls={} inject_failed={} ack_dropped={} "
      "queue_wait_max_us={} inject_max_us={} reports_dropped={}",
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - window_start_).count(),
      last_seq_, packets_, queue_depth_max_, delta_max_, received_dx_, received_dy_, injected_dx_,
      injected_dy_, inject_calls_, inject_failed_, ack_dropped_, queue_wait_max_us_, inject_max_us_,
      reports_dropped_);
}

void Pacer::reset_window(Clock::time_point now) {
  last_seq_ = packets_ = queue_depth_max_ = delta_max_ = 0;
  received_dx_ = received_dy_ = injected_dx_ = injected_dy_ = 0;
  inject_calls_ = inject_failed_ = ack_dropped_ = queue_wait_max_us_ = inject_max_us_ = 0;
  window_start_ = now;
}

}  // namespace pointer
