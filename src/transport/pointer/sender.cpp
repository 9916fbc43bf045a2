#include "transport/pointer/sender.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "diagnostics/diagnostics.hpp"
#include "platform/runtime/bounded_queue.hpp"
#include "platform/runtime/time.hpp"
#include "transport/pointer/report.hpp"
#include "util/thread_alarm.hpp"

namespace pointer {
namespace {

constexpr std::uint64_t SAMPLE_EVERY = 64;

// Microseconds since the first datagram stamped in the process.
std::uint64_t pointer_clock_micros(std::chrono::steady_clock::time_point now) {
  static const std::chrono::steady_clock::time_point origin = now;
  if (now < origin) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - origin).count());
}

using Shared = PointerSender::Shared;
using Outgoing = PointerSender::Outgoing;
using Instant = std::chrono::steady_clock::time_point;

bool motion_pending(const Shared& s) {
  return s.accumulator.dx_sum.load() != 0 || s.accumulator.dy_sum.load() != 0;
}

// Takes the summed motion for the drain due at `now` (drain_mutex held), and the datagram it
// becomes when an epoch is set. A sampled datagram is tracked before it is sent.
std::optional<Outgoing> drain_locked(Shared& s, Instant now) {
  auto& acc = s.accumulator;
  const auto motion = clamp_drained(acc.dx_sum.exchange(0), acc.dy_sum.exchange(0));
  if (motion.clamped) acc.clamped.fetch_add(1);
  auto outcome = SenderMachine::Drain::Empty;
  std::optional<Outgoing> out;
  if (motion.dx != 0 || motion.dy != 0) {
    outcome = SenderMachine::Drain::Discarded;
    if (const std::uint64_t epoch = s.lease_epoch.load(); epoch != 0) {
      Outgoing o;
      o.sequence = s.sequence.fetch_add(1) + 1;
      o.sampled = s.latency_sampling && o.sequence % SAMPLE_EVERY == 0;
      if (o.sampled) s.metrics->track_pointer_input(o.sequence, now);
      o.bytes =
          encode_datagram({o.sequence, pointer_clock_micros(now), motion.dx, motion.dy, epoch});
      out = o;
      outcome = SenderMachine::Drain::Sent;
    }
  }
  s.machine.drained(now, outcome);
  return out;
}

void count_send(Shared& s, const Outgoing& o, bool sent) {
  if (sent) {
    s.metrics->datagrams_sent.fetch_add(1);
  } else if (o.sampled) {
    s.metrics->cancel_pointer_input(o.sequence);
  }
}

// The task sleeps and the drain is due at `now` (drain_mutex held by `lock`, released here):
// the datagram is written on this thread when the connection takes it at once, and the task
// sleeps on; otherwise it is handed to the task, which is woken to send it.
void drain_for_sleeping_task(Shared& s, std::unique_lock<std::mutex>& lock, Instant now) {
  if (!s.handed_over) {
    auto out = drain_locked(s, now);
    if (!out) return;  // no epoch: the motion was dropped, as a drain by the task drops it
    if (auto sent = s.link->try_send_now(out->bytes)) {
      count_send(s, *out, sent->has_value());
      lock.unlock();
      // The first move of a window has the task arm the window's end.
      if (!s.window_noted.exchange(true)) s.wake.notify_one();
      return;
    }
    s.handed_over = out;
  }
  s.parked = false;
  s.waiting_for_motion = false;
  lock.unlock();
  s.wake.notify_one();
}

// The due timer fired. While the task sleeps, its handler drains and sends in place of the
// task: one handler on the worker instead of resuming the task and its send through the
// connection's strand.
void on_due(Shared& s) {
  std::unique_lock lock(s.drain_mutex);
  const auto now = s.clock->now();
  const auto due = s.machine.drain_due();
  if (s.parked && due && *due <= now) return drain_for_sleeping_task(s, lock, now);
  lock.unlock();
  s.wake.notify_one();  // the task looks for itself
}

// Has the drain run at `due` (drain_mutex held): by the calling thread's own loop where it
// offers an alarm (the input tap's thread, which just added the move), else by the due timer.
// A timer already armed for that instant stays; an earlier one fires first and looks again.
bool arm_due_locked(const std::shared_ptr<Shared>& shared, Instant due) {
  if (!shared->due_timer) return false;
  if (auto* alarm = util::ThreadAlarm::current();
      alarm && alarm->set(shared, due, [](const std::shared_ptr<void>& owner) {
        on_due(*static_cast<Shared*>(owner.get()));
      })) {
    return true;
  }
  if (shared->due_timer_at == due) return true;
  shared->due_timer_at = due;
  shared->due_timer->expires_at(due);
  shared->due_timer->async_wait([weak = std::weak_ptr<Shared>(shared)](asio::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) on_due(*s);
  });
  return true;
}

asio::awaitable<void> sender_task(std::shared_ptr<Shared> shared,
                                  std::shared_ptr<DatagramLink> link, runtime::Runtime* rt,
                                  const util::Clock* clock) {
  auto reports = std::make_shared<Reports>(REPORT_CAPACITY);
  rt->spawn(report_relay(reports, link->stable_id(), rt));
  struct CloseReports {
    runtime::BoundedQueue<std::string>& q;
    ~CloseReports() { q.close(); }
  } close_reports{*reports};

  auto& acc = shared->accumulator;
  auto window_start = clock->now();
  std::uint64_t reports_dropped = 0;
  auto statistics = [&](Instant now) {
    if (now - window_start < STATS_WINDOW) return;
    const auto captured = acc.captured.exchange(0);
    const auto largest = acc.max_magnitude.exchange(0);
    const auto clamped = acc.clamped.exchange(0);
    if (captured != 0 || clamped != 0) {
      auto line = fmt::format(
          "event=pointer_sender_stats window_ms={} captured={} captured_delta_abs_max={} "
          "accumulator_clamped={} reports_dropped={}",
          std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start).count(),
          captured, largest, clamped, reports_dropped);
      offer(*reports, std::move(line), &reports_dropped);
    }
    window_start = now;
    shared->window_noted = false;
  };
  // Wakes the parked task at the end of a window that holds motion, so that the window's line
  // is offered when motion stops. Armed once per such window and never cancelled by a move: a
  // wait that ended on every notification would cancel its timer each time, and the cancelled
  // handler wakes the runtime's other worker once per move.
  asio::steady_timer window_timer(co_await asio::this_coro::executor);
  std::optional<Instant> window_timer_for;  // that window's end
  asio::steady_timer due_timer(co_await asio::this_coro::executor);
  struct LendTimer {
    Shared& s;
    explicit LendTimer(Shared& shared, asio::steady_timer& timer) : s(shared) {
      std::lock_guard lock(s.drain_mutex);
      s.due_timer = &timer;
    }
    ~LendTimer() {
      std::lock_guard lock(s.drain_mutex);
      s.due_timer = nullptr;
    }
  } lend_timer(*shared, due_timer);
  for (;;) {
    if (shared->stop.load()) co_return;
    auto now = clock->now();
    std::optional<Outgoing> out;
    bool park = false;
    {
      std::lock_guard lock(shared->drain_mutex);
      if (shared->handed_over) {
        out = shared->handed_over;
        shared->handed_over.reset();
      } else if (const auto due = shared->machine.drain_due()) {
        if (now < *due) {
          (void)arm_due_locked(shared, *due);  // the timer is this loop's own: always there
          park = true;
        } else {
          out = drain_locked(*shared, now);
        }
      } else {
        // The flag goes up before the look at the sums: an adder that added after the look
        // sees the flag and takes the move itself.
        shared->waiting_for_motion = true;
        if (motion_pending(*shared)) {
          shared->waiting_for_motion = false;
          shared->machine.on_motion(now);
          continue;
        }
        park = true;
      }
      if (park) {
        shared->parked = true;
        shared->waiting_for_motion = true;
      }
    }
    if (out) {
      const bool sent = (co_await link->send_datagram(out->bytes)).has_value();
      count_send(*shared, *out, sent);
      statistics(clock->now());
      continue;
    }
    if (!park) {
      statistics(clock->now());
      continue;
    }

    // Asleep until an adder brings motion it cannot send itself, the drain comes due, the
    // window ends or the handle goes.
    const bool idle_window = acc.captured.load() == 0 && acc.clamped.load() == 0;
    if (!idle_window) {
      const auto window_end = window_start + STATS_WINDOW;
      if (window_timer_for != window_end) {
        window_timer_for = window_end;
        window_timer.expires_after(window_end - now);
        window_timer.async_wait([shared](asio::error_code ec) {
          if (!ec) shared->wake.notify_one();
        });
      }
    }
    co_await shared->wake.notified();
    {
      std::lock_guard lock(shared->drain_mutex);
      shared->parked = false;
      shared->waiting_for_motion = false;
    }
    now = clock->now();
    // What the window holds now came while the task slept: none of it is older than the last
    // 2 s mark the window passed meanwhile. Without this the first move after a pause would be
    // counted into a window as long as the pause, and logged at once.
    if (idle_window) window_start = idle_window_start(window_start, now);
    statistics(now);
  }
}

// An adder found the task asleep waiting for motion. A move that may leave now is sent on
// this thread when the connection takes it at once; one that must wait has the due timer
// armed; otherwise the task is woken to send it.
void wake_or_send(const std::shared_ptr<Shared>& shared) {
  auto& s = *shared;
  std::unique_lock lock(s.drain_mutex);
  if (!s.parked) return;  // woken already
  const auto now = s.clock->now();
  s.machine.on_motion(now);
  const auto due = s.machine.drain_due();
  if (!due) return;
  if (*due > now && arm_due_locked(shared, *due)) return;
  if (*due <= now) return drain_for_sleeping_task(s, lock, now);
  s.parked = false;
  s.waiting_for_motion = false;
  lock.unlock();
  s.wake.notify_one();
}

}  // namespace

void SenderMachine::on_motion(Instant arrival) {
  if (due_) return;  // already scheduled; the drain takes this motion along
  if (!last_sent_due_ || arrival - *last_sent_due_ >= SEND_INTERVAL) {
    due_ = arrival;
  } else {
    due_ = *last_sent_due_ + SEND_INTERVAL;
  }
}

void SenderMachine::drained(Instant now, Drain outcome) {
  if (!due_) return;
  if (outcome == Drain::Sent) {
    // The interval counts from when the drain was due: a task that wakes a little late must
    // not push every later datagram back by its delay. A drain late by a whole interval
    // starts afresh.
    last_sent_due_ = now >= *due_ && now - *due_ < SEND_INTERVAL ? *due_ : now;
  }
  due_.reset();
}

DrainedMotion clamp_drained(std::int64_t dx, std::int64_t dy) {
  auto clamp = [](std::int64_t v) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(v, -MAX_DATAGRAM_DELTA, MAX_DATAGRAM_DELTA));
  };
  DrainedMotion out{clamp(dx), clamp(dy), false};
  out.clamped = out.dx != dx || out.dy != dy;
  return out;
}

std::shared_ptr<PointerSender> PointerSender::create(
    std::shared_ptr<DatagramLink> link, std::shared_ptr<transport::SessionMetrics> metrics,
    std::shared_ptr<control::HandoffState> handoff, bool latency_sampling,
    runtime::Runtime& runtime, const util::Clock& clock) {
  auto shared = std::make_shared<Shared>();
  shared->handoff = std::move(handoff);
  shared->clock = &clock;
  shared->link = link;
  shared->metrics = std::move(metrics);
  shared->latency_sampling = latency_sampling;
  runtime.spawn(sender_task(shared, std::move(link), &runtime, &clock));
  return std::shared_ptr<PointerSender>(new PointerSender(std::move(shared)));
}

PointerSender::~PointerSender() {
  shared_->stop.store(true);
  shared_->wake.notify_one();
}

std::expected<void, PointerError> PointerSender::accumulate(std::uint64_t token, std::int32_t dx,
                                                            std::int32_t dy) {
  auto& s = *shared_;
  if (token == 0 || token != s.lease_epoch.load() || token != s.handoff->current_epoch.load()) {
    return std::unexpected(PointerError::protocol("ERR_TRANSPORT_POINTER_LEASE_EXPIRED"));
  }
  if (dx == 0 && dy == 0) return {};
  if (std::abs(static_cast<std::int64_t>(dx)) > MAX_CAPTURED_DELTA ||
      std::abs(static_cast<std::int64_t>(dy)) > MAX_CAPTURED_DELTA) {
    return std::unexpected(PointerError::protocol("单次鼠标位移超出允许范围"));
  }
  auto& acc = s.accumulator;
  acc.dx_sum.fetch_add(dx);
  acc.dy_sum.fetch_add(dy);
  acc.captured.fetch_add(1);
  const auto magnitude = static_cast<std::uint64_t>(
      std::max(std::abs(static_cast<std::int64_t>(dx)), std::abs(static_cast<std::int64_t>(dy))));
  auto seen = acc.max_magnitude.load();
  while (magnitude > seen && !acc.max_magnitude.compare_exchange_weak(seen, magnitude)) {
  }
  if (s.waiting_for_motion.load()) wake_or_send(shared_);
  return {};
}

void PointerSender::set_lease_epoch(std::uint64_t epoch) {
  shared_->lease_epoch.store(epoch);
  shared_->accumulator.dx_sum.store(0);
  shared_->accumulator.dy_sum.store(0);
}

bool PointerSender::has_pending_motion() const {
  return shared_->accumulator.dx_sum.load() != 0 || shared_->accumulator.dy_sum.load() != 0;
}

}  // namespace pointer
