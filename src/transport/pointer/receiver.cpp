#include "transport/pointer/receiver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <variant>

#include "diagnostics/diagnostics.hpp"
#include "platform/runtime/blocking_queue.hpp"
#include "platform/runtime/bounded_queue.hpp"
#include "protocol/injector.hpp"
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
constexpr std::chrono::milliseconds PACER_WAIT{15};
constexpr std::chrono::milliseconds DISPLAY_CHECK{250};
constexpr std::chrono::milliseconds RETURN_GRACE{350};
constexpr std::chrono::seconds STATS_WINDOW{2};
constexpr std::uint64_t ACK_EVERY = 64;
constexpr std::size_t ACK_CAPACITY = 64;

std::uint64_t micros(Clock::duration d) {
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}
std::uint64_t magnitude(std::int32_t dx, std::int32_t dy) {
  return static_cast<std::uint64_t>(
      std::max(std::abs(static_cast<std::int64_t>(dx)), std::abs(static_cast<std::int64_t>(dy))));
}

struct PacerItem {
  Clock::time_point arrival;
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
};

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
  const auto text = sent.error().display();
  diagnostics::log_info("transport.lease", fmt::format("event=handoff_failed error={}", text));
  offer(*reports, fmt::format("event=notify_pointer_boundary_failed error={}", text), nullptr);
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
                        sent.error().display()),
            nullptr);
      acks->close();
      co_return;
    }
  }
}

struct ActiveHandoff {
  std::unique_ptr<control::HandoffPlacement> placement;
  std::uint64_t epoch = 0;
  protocol::EdgeDirection edge = protocol::EdgeDirection::Left;
  Clock::time_point began;
};

// The body of the "marlune-pacer" thread.
class Pacer {
 public:
  Pacer(std::shared_ptr<control::ControlChannel> channel, runtime::BlockingQueue<PacerItem>& queue,
        std::atomic<bool>& stop, std::shared_ptr<runtime::BoundedQueue<std::uint64_t>> acks,
        std::shared_ptr<Reports> reports)
      : channel_(std::move(channel)),
        clock_(*channel_->context.clock),
        queue_(queue),
        stop_(stop),
        acks_(std::move(acks)),
        reports_(std::move(reports)) {}

  void run() {
    offer(*reports_,
          fmt::format("event=pointer_pacer_started mode=per_packet queue_capacity={}",
                      PACER_QUEUE_CAPACITY),
          nullptr);
    window_start_ = clock_.now();
    auto display_check = clock_.now();
    auto& lease = *channel_->lease;
    while (!stop_.load()) {
      if (lease.expired()) {
        // The controller went quiet, not this machine's injection: the session is retried.
        channel_->pointer_stopped = true;
        stop_with("输入租约已过期，已停止远控");
        break;
      }
      if (auto command = channel_->take_handoff_command()) handle(std::move(*command));
      if (clock_.now() - display_check >= DISPLAY_CHECK) {
        display_check = clock_.now();
        if (active_ && active_->placement->displays_changed()) {
          channel_->pointer_stopped = true;
          stop_with("目标显示器拓扑发生变化，已停止远控");
          break;
        }
      }
      auto item = queue_.pop_for(PACER_WAIT);
      if (!item) {
        if (item.error() == runtime::PopError::closed) break;
        continue;
      }
      ++packets_;
      last_seq_ = item->sequence;
      queue_depth_max_ = std::max<std::uint64_t>(queue_depth_max_, queue_.size());
      delta_max_ = std::max(delta_max_, magnitude(item->dx, item->dy));
      queue_wait_max_us_ = std::max(queue_wait_max_us_, micros(clock_.now() - item->arrival));
      received_dx_ += item->dx;
      received_dy_ += item->dy;
      if (inject(*item)) break;
      if (stop_.load()) break;
      if (clock_.now() - window_start_ >= STATS_WINDOW) {
        if (packets_ != 0) offer(*reports_, stats_line(), &reports_dropped_);
        reset_window();
      }
    }
    if (auto released = lease.release_and_clear(); !released) {
      offer(*reports_,
            fmt::format("event=pacer_release_failed error={}", released.error().display()),
            nullptr);
    }
    offer(*reports_, stats_line(), nullptr);
    active_.reset();
  }

 private:
  void handle(control::HandoffCommand command) {
    if (command.kind == control::HandoffCommand::Kind::Cancel) {
      active_.reset();
      command.completion.send(control::TextResult{});
      return;
    }
    using Placed = std::expected<std::optional<ActiveHandoff>, std::string>;
    auto ran = channel_->lease->run_handoff_injection(
        command.epoch, false, [&](control::RemoteInput& input) -> Placed {
          active_.reset();
          if (!command.entry_edge) return std::optional<ActiveHandoff>{};
          auto placement = input.begin_pointer_handoff(*command.entry_edge, command.ratio);
          if (!placement) return std::unexpected(placement.error());
          return std::optional<ActiveHandoff>(ActiveHandoff{std::move(*placement), command.epoch,
                                                            *command.entry_edge, clock_.now()});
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

  // Returns whether the pacer stops.
  bool inject(const PacerItem& item) {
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
      offer(*reports_,
            fmt::format("event=pointer_inject_failed error={} count={}", ran->error(),
                        inject_failed_),
            nullptr);
    }
    stop_with(ran->error());
    if (auto released = lease.release_pressed_input(item.epoch); !released) {
      offer(
          *reports_,
          fmt::format("event=pointer_failure_release_failed error={}", released.error().display()),
          nullptr);
    }
    return true;
  }

  void stop_with(const std::string& text) {
    channel_->closing = true;
    channel_->handoff->current_epoch = 0;
    diagnostics::log_info("transport.lease", fmt::format("event=handoff_failed error={}", text));
  }

  std::string stats_line() const {
    return fmt::format(
        "event=pointer_pacer_stats mode=per_packet window_ms={} last_seq={} packets={} "
        "queue_depth_max={} packet_delta_abs_max={} received_dx={} received_dy={} "
        "injected_dx={} injected_dy={} inject_calls={} inject_failed={} ack_dropped={} "
        "queue_wait_max_us={} inject_max_us={} reports_dropped={}",
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - window_start_).count(),
        last_seq_, packets_, queue_depth_max_, delta_max_, received_dx_, received_dy_, injected_dx_,
        injected_dy_, inject_calls_, inject_failed_, ack_dropped_, queue_wait_max_us_,
        inject_max_us_, reports_dropped_);
  }
  void reset_window() {
    last_seq_ = packets_ = queue_depth_max_ = delta_max_ = 0;
    received_dx_ = received_dy_ = injected_dx_ = injected_dy_ = 0;
    inject_calls_ = inject_failed_ = ack_dropped_ = queue_wait_max_us_ = inject_max_us_ = 0;
    window_start_ = clock_.now();
  }

  std::shared_ptr<control::ControlChannel> channel_;
  const util::Clock& clock_;
  runtime::BlockingQueue<PacerItem>& queue_;
  std::atomic<bool>& stop_;
  std::shared_ptr<runtime::BoundedQueue<std::uint64_t>> acks_;
  std::shared_ptr<Reports> reports_;
  std::optional<ActiveHandoff> active_;
  Clock::time_point window_start_;
  std::uint64_t last_seq_ = 0, packets_ = 0, queue_depth_max_ = 0, delta_max_ = 0;
  std::int64_t received_dx_ = 0, received_dy_ = 0, injected_dx_ = 0, injected_dy_ = 0;
  std::uint64_t inject_calls_ = 0, inject_failed_ = 0, ack_dropped_ = 0;
  std::uint64_t queue_wait_max_us_ = 0, inject_max_us_ = 0, reports_dropped_ = 0;
};

struct ReceiverWindow {
  Clock::time_point start;
  std::uint64_t received = 0, gaps = 0, out_of_order = 0, queue_full = 0, queue_max = 0;
  std::int64_t dropped_dx = 0, dropped_dy = 0;
  std::uint64_t arrival_gap_max_us = 0;
};

asio::awaitable<std::expected<void, PointerError>> receive_loop(
    DatagramLink& link, runtime::BlockingQueue<PacerItem>& queue,
    transport::SessionMetrics& metrics, Reports& reports, const util::Clock& clock) {
  std::optional<std::uint64_t> last_accepted;
  std::optional<Clock::time_point> previous_arrival;
  ReceiverWindow w{clock.now()};
  std::uint64_t reports_dropped = 0;
  auto stats = [&](bool force) {
    const auto now = clock.now();
    if (!force && now - w.start < STATS_WINDOW) return;
    if (w.received != 0 || w.out_of_order != 0) {
      offer(reports,
            fmt::format(
                "event=pointer_receiver_stats window_ms={} last_seq={} received={} "
                "sequence_gaps={} out_of_order={} queue_full={} dropped_dx={} "
                "dropped_dy={} queue_max={} arrival_gap_including_idle_max_us={} "
                "reports_dropped={}",
                std::chrono::duration_cast<std::chrono::milliseconds>(now - w.start).count(),
                last_accepted.value_or(0), w.received, w.gaps, w.out_of_order, w.queue_full,
                w.dropped_dx, w.dropped_dy, w.queue_max, w.arrival_gap_max_us, reports_dropped),
            &reports_dropped);
    }
    w = ReceiverWindow{now};
  };
  for (;;) {
    auto datagram = co_await link.recv_datagram();
    if (!datagram) {
      stats(true);
      co_return std::unexpected(PointerError::transport(datagram.error()));
    }
    const auto arrival = clock.now();
    if (previous_arrival)
      w.arrival_gap_max_us = std::max(w.arrival_gap_max_us, micros(arrival - *previous_arrival));
    previous_arrival = arrival;
    const auto before = last_accepted;
    auto accepted = accept_datagram(last_accepted, *datagram);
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
      if (queue.size() >= PACER_QUEUE_CAPACITY) {
        ++w.queue_full;
        w.dropped_dx += d.dx;
        w.dropped_dy += d.dy;
      } else if (!queue.push(PacerItem{arrival, d.lease_epoch, d.sequence, d.dx, d.dy})) {
        co_return std::unexpected(PointerError::injection("Pacer 已停止"));
      } else {
        w.queue_max = std::max<std::uint64_t>(w.queue_max, queue.size());
      }
    }
    stats(false);
  }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> receive_datagrams_with_injector(
    std::shared_ptr<DatagramLink> link, std::shared_ptr<control::ControlChannel> channel,
    std::shared_ptr<transport::SessionMetrics> metrics) {
  control::LeaseCleanup cleanup(channel->lease);
  auto& rt = *channel->context.runtime;
  runtime::BlockingQueue<PacerItem> queue;
  std::atomic<bool> stop{false};
  auto reports = std::make_shared<Reports>(REPORT_CAPACITY);
  rt.spawn(report_relay(reports, link->stable_id(), &rt));
  offer(*reports, fmt::format("event=pointer_receiver_started peer={}", link->peer_address()),
        nullptr);
  auto acks = std::make_shared<runtime::BoundedQueue<std::uint64_t>>(ACK_CAPACITY);
  rt.spawn(ack_task(channel, acks, reports));

  auto [ended_tx, ended_rx] = runtime::oneshot<bool>();
  std::atomic<bool> panicked{false};
  std::thread pacer;
  // Should this frame go away at a wait below (a second abort, the runtime's end), the pacer
  // is stopped and joined here first: it uses the queue and the flags of this frame.
  struct JoinPacer {
    std::thread& thread;
    std::atomic<bool>& stop;
    runtime::BlockingQueue<PacerItem>& queue;
    ~JoinPacer() {
      if (!thread.joinable()) return;
      stop = true;
      queue.close();
      thread.join();
    }
  } join_pacer{pacer, stop, queue};
  try {
    pacer = util::spawn_named_thread(
        "marlune-pacer",
        [&, tx = std::make_shared<runtime::OneshotSender<bool>>(std::move(ended_tx))] {
          try {
            Pacer(channel, queue, stop, acks, reports).run();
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
        co_await (receive_loop(*link, queue, *metrics, *reports, *channel->context.clock) ||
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
  co_await rt.spawn_blocking([&] { pacer.join(); });
  if (cancelled) {
    acks->close();
    reports->close();
    if (aborted) std::rethrow_exception(aborted);
    throw asio::system_error(asio::error::operation_aborted);
  }
  if (panicked.load()) {
    result = std::unexpected(PointerError::injection("Pacer 线程异常退出"));
    link->close(CLOSE_POINTER_FAILED, "pointer receiver failed");
  }
  offer(
      *reports,
      fmt::format("event=pointer_receiver_stopped result={}",
                  result ? std::string("Ok(())") : fmt::format("Err({})", result.error().debug())),
      nullptr);
  acks->close();
  reports->close();
  if (!result) co_return std::unexpected(result.error().display());
  co_return std::expected<void, std::string>{};
}

}  // namespace pointer
