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

asio::awaitable<void> sender_task(std::shared_ptr<PointerSender::Shared> shared,
                                  std::shared_ptr<DatagramLink> link,
                                  std::shared_ptr<transport::SessionMetrics> metrics,
                                  bool latency_sampling, runtime::Runtime* rt,
                                  const util::Clock* clock) {
  auto reports = std::make_shared<Reports>(REPORT_CAPACITY);
  rt->spawn(report_relay(reports, link->stable_id(), rt));
  struct CloseReports {
    runtime::BoundedQueue<std::string>& q;
    ~CloseReports() { q.close(); }
  } close_reports{*reports};

  auto& acc = shared->accumulator;
  auto pending = [&] { return acc.dx_sum.load() != 0 || acc.dy_sum.load() != 0; };
  SenderMachine machine;
  auto window_start = clock->now();
  std::uint64_t reports_dropped = 0;
  auto statistics = [&](std::chrono::steady_clock::time_point now) {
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
  };
  // Wakes the parked task at the end of a window that holds motion, so that the window's line
  // is offered when motion stops. Armed once per such window and never cancelled by a move: a
  // wait that ended on every notification would cancel its timer each time, and the cancelled
  // handler wakes the runtime's other worker once per move.
  asio::steady_timer window_timer(co_await asio::this_coro::executor);
  std::optional<std::chrono::steady_clock::time_point> window_timer_for;  // that window's end
  for (;;) {
    if (shared->stop.load()) co_return;
    auto now = clock->now();
    if (const auto due = machine.drain_due()) {
      if (now < *due) {
        co_await runtime::sleep_for(*due - now);
        continue;
      }
      const auto motion = clamp_drained(acc.dx_sum.exchange(0), acc.dy_sum.exchange(0));
      if (motion.clamped) acc.clamped.fetch_add(1);
      SenderMachine::Drain outcome = SenderMachine::Drain::Empty;
      if (motion.dx != 0 || motion.dy != 0) {
        outcome = SenderMachine::Drain::Discarded;
        const std::uint64_t epoch = shared->lease_epoch.load();
        if (epoch != 0) {
          const std::uint64_t sequence = shared->sequence.fetch_add(1) + 1;
          const bool sampled = latency_sampling && sequence % SAMPLE_EVERY == 0;
          if (sampled) metrics->track_pointer_input(sequence, now);
          const auto bytes =
              encode_datagram({sequence, pointer_clock_micros(now), motion.dx, motion.dy, epoch});
          if (co_await link->send_datagram(bytes)) {
            metrics->datagrams_sent.fetch_add(1);
          } else if (sampled) {
            metrics->cancel_pointer_input(sequence);
          }
          outcome = SenderMachine::Drain::Sent;
        }
      }
      machine.drained(now, outcome);
      statistics(clock->now());
      continue;
    }

    // Nothing to send: sleep until an adder brings motion, the window ends or the handle goes.
    // The adder notes when it added, so that a move's schedule counts from its arrival, not
    // from this task's wake-up.
    if (acc.captured.load() != 0 || acc.clamped.load() != 0) {
      const auto window_end = window_start + STATS_WINDOW;
      if (window_timer_for != window_end) {
        window_timer_for = window_end;
        window_timer.expires_after(window_end - now);
        window_timer.async_wait([shared](asio::error_code ec) {
          if (!ec) shared->wake.notify_one();
        });
      }
    }
    const auto since = now;
    shared->waiting_for_motion = true;
    if (!pending()) co_await shared->wake.notified();
    shared->waiting_for_motion = false;
    now = clock->now();
    if (pending()) {
      const auto noted = std::chrono::steady_clock::time_point(
          std::chrono::steady_clock::duration(shared->motion_at.load()));
      machine.on_motion(std::clamp(noted, since, now));
    } else {
      statistics(now);
    }
  }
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
  runtime.spawn(
      sender_task(shared, std::move(link), std::move(metrics), latency_sampling, &runtime, &clock));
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
  if (s.waiting_for_motion.exchange(false)) {
    s.motion_at.store(s.clock->now().time_since_epoch().count());
    s.wake.notify_one();
  }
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
