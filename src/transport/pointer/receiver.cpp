#include "transport/pointer/receiver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <thread>
#include <variant>

#include "diagnostics/diagnostics.hpp"
#include "platform/runtime/bounded_queue.hpp"
#include "transport/control/handshake.hpp"
#include "transport/control/lease.hpp"
#include "transport/pointer/report.hpp"
#include "util/thread.hpp"

namespace pointer {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using M = control::ControlMessage;

constexpr std::uint64_t CLOSE_POINTER_FAILED = 5;
constexpr std::size_t ACK_CAPACITY = 64;

std::uint64_t micros(Clock::duration d) {
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Sends the pointer acknowledgements the pacer asks for.
asio::awaitable<void> ack_task(std::shared_ptr<control::ControlChannel> channel,
                               std::shared_ptr<runtime::BoundedQueue<std::uint64_t>> acks,
                               std::shared_ptr<Reports> reports) {
  const bool acknowledged = channel->has_capability(control::cap::INPUT_APPLIED_ACK);
  while (auto sequence = co_await acks->receive()) {
    if (!acknowledged) continue;
    M applied{M::InputApplied{control::AckChannel::PointerDatagram, *sequence}};
    if (auto sent = co_await channel->sender->send(std::move(applied)); !sent) {
      offer(*reports,
            fmt::format("event=pointer_ack_failed seq={} error={}", *sequence,
                        diagnostics::clip_remote(sent.error().display())),
            nullptr);
      acks->close();
      co_return;
    }
  }
}

// What the receive loop and its statistics ticker share; both run on the loop's strand.
struct LoopStats {
  LoopStats(const util::Clock& c, asio::any_io_executor ex, std::shared_ptr<Reports> r)
      : clock(c), window(c.now()), timer(std::move(ex)), reports(std::move(r)) {}
  std::uint64_t last_seq() const { return last_accepted.value_or(0); }
  void offer_line(std::optional<std::string> line) {
    if (line) offer(*reports, std::move(*line), &window.reports_dropped);
  }
  const util::Clock& clock;
  ReceiverWindow window;
  std::optional<std::uint64_t> last_accepted;
  asio::steady_timer timer;
  std::shared_ptr<Reports> reports;
  bool ticking = false;
  bool ended = false;
};

// The statistics interval beside the loop, running only while a window holds datagrams: when
// motion stops, the window it was in is still offered at its 2 s mark.
asio::awaitable<void> tick_statistics(std::shared_ptr<LoopStats> s) {
  while (!s->ended) {
    const auto at = s->window.next_tick();
    if (!at) break;
    s->timer.expires_after(*at - s->clock.now());
    asio::error_code ignored;
    co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (s->ended) break;
    s->offer_line(s->window.ticks_until(s->clock.now(), s->last_seq()));
  }
  s->ticking = false;
}

asio::awaitable<std::expected<void, PointerError>> receive_loop(DatagramLink& link,
                                                                PacerQueue& queue, Pacer& pacer,
                                                                transport::SessionMetrics& metrics,
                                                                std::shared_ptr<Reports> reports,
                                                                const util::Clock& clock) {
  const auto executor = co_await asio::this_coro::executor;
  auto s = std::make_shared<LoopStats>(clock, executor, std::move(reports));
  struct EndTicker {
    LoopStats& s;
    ~EndTicker() {
      s.ended = true;
      s.timer.cancel();
    }
  } end_ticker{*s};
  auto& w = s->window;
  std::optional<Clock::time_point> previous_arrival;
  for (;;) {
    auto datagram = co_await link.recv_datagram();
    const auto arrival = clock.now();
    s->offer_line(w.ticks_until(arrival, s->last_seq()));
    if (!datagram) {
      s->offer_line(w.last_line(arrival, s->last_seq()));
      co_return std::unexpected(PointerError::transport(datagram.error()));
    }
    if (previous_arrival)
      w.arrival_gap_max_us = std::max(w.arrival_gap_max_us, micros(arrival - *previous_arrival));
    previous_arrival = arrival;
    const auto before = s->last_accepted;
    auto accepted = accept_datagram(s->last_accepted, *datagram);
    if (!accepted) co_return std::unexpected(accepted.error());
    if (!*accepted) {
      ++w.out_of_order;
      metrics.datagrams_dropped_out_of_order.fetch_add(1);
    } else {
      const auto& d = **accepted;
      ++w.received;
      metrics.datagrams_received.fetch_add(1);
      if (before && d.sequence > *before + 1) {
        w.gaps += d.sequence - *before - 1;
        metrics.datagram_sequence_gaps.fetch_add(d.sequence - *before - 1);
      }
      const PacerItem item{arrival, d.lease_epoch, d.sequence, d.dx, d.dy};
      // While the pacer thread sleeps, this thread injects the motion itself: waking that
      // thread would cost more than the injection.
      if (!pacer.try_inline(item)) {
        switch (queue.try_push(item)) {
          case PacerQueue::Push::queued:
            w.queue_max = std::max<std::uint64_t>(w.queue_max, queue.size());
            break;
          case PacerQueue::Push::full:
            ++w.queue_full;
            w.dropped_dx += d.dx;
            w.dropped_dy += d.dy;
            break;
          case PacerQueue::Push::closed:
            co_return std::unexpected(PointerError::injection("Pacer 已停止"));
        }
      }
    }
    if (!s->ticking && w.next_tick()) {
      s->ticking = true;
      asio::co_spawn(executor, tick_statistics(s), asio::detached);
    }
  }
}

}  // namespace

ReceiverWindow::Instant ReceiverWindow::ending_tick() const {
  // The first tick of the interval (origin + k * 2 s) at least 2 s after the window's start.
  const auto period = std::chrono::duration_cast<Clock::duration>(STATS_WINDOW).count();
  const auto due = (start_ + STATS_WINDOW - origin_).count();
  return origin_ + Clock::duration((due + period - 1) / period * period);
}

std::optional<std::string> ReceiverWindow::ticks_until(Instant now, std::uint64_t last_seq) {
  const auto tick = ending_tick();
  if (tick > now) return std::nullopt;
  auto out = last_line(tick, last_seq);
  const auto dropped = reports_dropped;
  *this = ReceiverWindow(origin_);
  reports_dropped = dropped;
  // Every later tick up to now found the fresh window empty and only moved its start.
  start_ = tick + STATS_WINDOW * ((now - tick) / STATS_WINDOW);
  return out;
}

std::optional<std::string> ReceiverWindow::last_line(Instant now, std::uint64_t last_seq) const {
  if (received == 0 && out_of_order == 0) return std::nullopt;
  return line(now, last_seq);
}

std::optional<ReceiverWindow::Instant> ReceiverWindow::next_tick() const {
  if (received == 0 && out_of_order == 0) return std::nullopt;
  return ending_tick();
}

std::string ReceiverWindow::line(Instant now, std::uint64_t last_seq) const {
  return fmt::format(
      "event=pointer_receiver_stats window_ms={} last_seq={} received={} sequence_gaps={} "
      "out_of_order={} queue_full={} dropped_dx={} dropped_dy={} queue_max={} "
      "arrival_gap_including_idle_max_us={} reports_dropped={}",
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count(), last_seq,
      received, gaps, out_of_order, queue_full, dropped_dx, dropped_dy, queue_max,
      arrival_gap_max_us, reports_dropped);
}

asio::awaitable<std::expected<void, std::string>> receive_datagrams_with_injector(
    std::shared_ptr<DatagramLink> link, std::shared_ptr<control::ControlChannel> channel,
    std::shared_ptr<transport::SessionMetrics> metrics) {
  control::LeaseCleanup cleanup(channel->lease);
  auto& rt = *channel->context.runtime;
  PacerQueue queue;
  std::atomic<bool> stop{false};
  // The inbound loop rings the pacer when it leaves a handoff command; the bell goes before
  // the queue it rings.
  channel->handoff->pacer_bell.with([&](auto& bell) { bell = [&queue] { queue.ring(); }; });
  struct SilenceBell {
    control::HandoffState& handoff;
    ~SilenceBell() {
      handoff.pacer_bell.with([](auto& bell) { bell = nullptr; });
    }
  } silence_bell{*channel->handoff};
  auto reports = std::make_shared<Reports>(REPORT_CAPACITY);
  rt.spawn(report_relay(reports, link->stable_id(), &rt));
  offer(*reports, fmt::format("event=pointer_receiver_started peer={}", link->peer_address()),
        nullptr);
  auto acks = std::make_shared<runtime::BoundedQueue<std::uint64_t>>(ACK_CAPACITY);
  rt.spawn(ack_task(channel, acks, reports));

  auto [ended_tx, ended_rx] = runtime::oneshot<bool>();
  std::atomic<bool> panicked{false};
  Pacer pacer(channel, queue, stop, acks, reports);
  std::thread pacer_thread;
  // Should this frame go away at a wait below (a second abort, the runtime's end), the pacer
  // is stopped and joined here first: it uses the queue and the flags of this frame.
  struct JoinPacer {
    std::thread& thread;
    std::atomic<bool>& stop;
    PacerQueue& queue;
    ~JoinPacer() {
      if (!thread.joinable()) return;
      stop = true;
      queue.close();
      thread.join();
    }
  } join_pacer{pacer_thread, stop, queue};
  try {
    pacer_thread = util::spawn_named_thread(
        "marlune-pacer",
        [&, tx = std::make_shared<runtime::OneshotSender<bool>>(std::move(ended_tx))] {
          try {
            pacer.run();
          } catch (...) {
            panicked = true;
          }
          tx->send(true);
        });
  } catch (const std::system_error& e) {
    acks->close();
    reports->close();
    link->close(CLOSE_POINTER_FAILED, "pointer receiver failed");
    co_return std::unexpected(
        PointerError::transport(fmt::format("启动 Pacer 物理线程失败: {}", e.what())).display());
  }

  std::expected<void, PointerError> result;
  // An abort of the session's tasks arrives as an exception out of the wait; the pacer thread
  // still uses this frame, so it is stopped and joined before the abort goes on.
  std::exception_ptr aborted;
  try {
    auto first =
        co_await (receive_loop(*link, queue, pacer, *metrics, reports, *channel->context.clock) ||
                  ended_rx.receive());
    if (first.index() == 0) {
      result = std::get<0>(std::move(first));
    } else {
      result = std::unexpected(PointerError::injection("指针注入线程已停止，远控已终止"));
    }
  } catch (...) {
    aborted = std::current_exception();
  }
  // An abort may also end the wait with a value (the connection's read reports it as an
  // error); either way it is no failure of the pointer path and closes nothing. The state is
  // reset so that the join below can still be awaited.
  const auto state = co_await asio::this_coro::cancellation_state;
  const bool cancelled = aborted || state.cancelled() != asio::cancellation_type::none;
  co_await asio::this_coro::reset_cancellation_state();
  if (!cancelled && !result) link->close(CLOSE_POINTER_FAILED, "pointer receiver failed");
  stop = true;
  queue.close();
  co_await rt.spawn_blocking([&] { pacer_thread.join(); });
  if (cancelled) {
    acks->close();
    reports->close();
    if (aborted) std::rethrow_exception(aborted);
    throw asio::system_error(asio::error::operation_aborted);
  }
  if (panicked.load() || pacer.panicked()) {
    result = std::unexpected(PointerError::injection("Pacer 线程异常退出"));
    link->close(CLOSE_POINTER_FAILED, "pointer receiver failed");
  }
  offer(*reports,
        fmt::format("event=pointer_receiver_stopped result={}",
                    result
                        ? std::string("Ok(())")
                        : fmt::format("Err({})", diagnostics::clip_remote(result.error().debug()))),
        nullptr);
  acks->close();
  reports->close();
  if (!result) co_return std::unexpected(result.error().display());
  co_return std::expected<void, std::string>{};
}

}  // namespace pointer
