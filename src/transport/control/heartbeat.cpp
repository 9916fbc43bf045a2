#include "transport/control/heartbeat.hpp"

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "platform/runtime/time.hpp"
#include "transport/control/timing.hpp"

namespace control {

namespace {

constexpr std::uint64_t CLOSE_HEARTBEAT_TIMEOUT = 4;
constexpr std::uint64_t CLOSE_HEARTBEAT_FAILED = 6;

std::int64_t millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

HeartbeatStep HeartbeatMachine::tick(std::chrono::steady_clock::time_point now,
                                     std::chrono::steady_clock::time_point last_received,
                                     bool closing) {
  if (now < next_) return HeartbeatStep::Wait;
  const auto late = now - next_;
  next_ += (late / timing::HEARTBEAT_INTERVAL + 1) * timing::HEARTBEAT_INTERVAL;
  if (closing) return HeartbeatStep::EndClosing;
  // A last_received in the future (the clock of another thread stamped it) counts as fresh.
  if (now > last_received && now - last_received >= timing::SILENCE_LIMIT) {
    return HeartbeatStep::TimedOut;
  }
  return HeartbeatStep::Beat;
}

bool renewal_due(std::uint64_t current_epoch, const std::optional<ConfirmedRenewal>& confirmed,
                 std::chrono::steady_clock::time_point now) {
  if (current_epoch == 0) return false;
  if (!confirmed || confirmed->epoch != current_epoch) return true;
  return now - confirmed->at >= timing::RENEW_AFTER;
}

bool renewal_failure_is_fatal(std::optional<std::chrono::steady_clock::time_point> confirmed_at,
                              std::chrono::steady_clock::time_point now) {
  return !confirmed_at || now - *confirmed_at >= timing::RENEWAL_GRACE;
}

asio::awaitable<ControlResult<void>> renew_input_lease(ControlChannel& channel, std::uint64_t epoch,
                                                       std::uint64_t sequence,
                                                       runtime::OneshotReceiver<bool> granted) {
  ControlMessage renew{ControlMessage::LeaseRenew{epoch, sequence}};
  if (auto sent = co_await channel.sender->send(std::move(renew)); !sent) {
    co_return sent;
  }
  auto answer = co_await granted.receive();
  if (!answer || !*answer) {
    co_return std::unexpected(ControlError::transport("ERR_TRANSPORT_RENEWAL_UNACKED"));
  }
  co_return ControlResult<void>{};
}

asio::awaitable<void> run_renewal_pass(ControlChannel& channel) {
  auto ops = co_await channel.lease_ops.lock();
  auto& handoff = *channel.handoff;
  const auto& clock = *channel.context.clock;
  const std::uint64_t epoch = handoff.current_epoch.load();
  if (epoch == 0) co_return;
  const auto confirmed = handoff.confirmed_renewal.with([](const auto& c) { return c; });
  if (!renewal_due(epoch, confirmed, clock.now())) co_return;
  std::optional<std::chrono::steady_clock::time_point> confirmed_at;
  if (confirmed && confirmed->epoch == epoch) confirmed_at = confirmed->at;

  const std::uint64_t sequence = handoff.renewal_sequence.fetch_add(1) + 1;
  auto [tx, rx] = runtime::oneshot<bool>();
  handoff.pending_renewal.with([&](auto& slot) {
    slot = PendingRenewal{epoch, sequence, std::move(tx)};
  });
  auto renewed = co_await runtime::with_timeout(
      renew_input_lease(channel, epoch, sequence, std::move(rx)), timing::RENEWAL_ACK_LIMIT);
  handoff.pending_renewal.with([](auto& slot) { slot.reset(); });

  ControlResult<void> outcome =
      renewed ? *renewed
              : ControlResult<void>(
                    std::unexpected(ControlError::transport("ERR_TRANSPORT_RENEWAL_TIMEOUT")));
  const auto now = clock.now();
  if (outcome) {
    handoff.confirmed_renewal.with([&](auto& c) { c = ConfirmedRenewal{epoch, now}; });
    co_return;
  }
  const std::string error = diagnostics::clip_remote(outcome.error().display());
  if (renewal_failure_is_fatal(confirmed_at, now)) {
    diagnostics::log_info("transport.lease",
                          fmt::format("event=lease_renew_fatal_expired epoch={} seq={} error={}",
                                      epoch, sequence, error));
    handoff.current_epoch = 0;
    diagnostics::log_info(
        "transport.heartbeat",
        fmt::format("event=renew_input_lease_failed error={}",
                    ControlError::transport("ERR_TRANSPORT_RENEWAL_TIMEOUT_WAIT").display()));
  } else {
    diagnostics::log_info("transport.lease",
                          fmt::format("event=lease_renew_transient_retry epoch={} seq={} error={}",
                                      epoch, sequence, error));
  }
}

asio::awaitable<ControlResult<void>> heartbeat_task(std::shared_ptr<ControlConnection> connection,
                                                    std::shared_ptr<ControlChannel> channel) {
  const auto& clock = *channel->context.clock;
  HeartbeatMachine machine(clock.now());
  for (;;) {
    const auto now = clock.now();
    const auto last = channel->last_received.with([](const auto& at) { return at; });
    switch (machine.tick(now, last, channel->closing.load())) {
      case HeartbeatStep::Wait:
        co_await runtime::sleep_for(machine.next_deadline() - now);
        continue;
      case HeartbeatStep::EndClosing:
        co_return ControlResult<void>{};
      case HeartbeatStep::TimedOut:
        diagnostics::log_info("transport.heartbeat", fmt::format("event=timeout timeout_ms={}",
                                                                 millis(timing::SILENCE_LIMIT)));
        connection->close(CLOSE_HEARTBEAT_TIMEOUT, "heartbeat timeout");
        co_return std::unexpected(ControlError::transport("ERR_TRANSPORT_HEARTBEAT_TIMEOUT"));
      case HeartbeatStep::Beat:
        break;
    }
    const std::uint64_t sequence = channel->heartbeat_sequence.fetch_add(1) + 1;
    co_await run_renewal_pass(*channel);
    ControlMessage beat{ControlMessage::Heartbeat{sequence}};
    auto sent = co_await channel->sender->send_until(
        std::move(beat), std::chrono::steady_clock::now() + timing::HEARTBEAT_WRITE_LIMIT);
    if (!sent) {
      diagnostics::log_info("transport.heartbeat",
                            fmt::format("event=send_timeout sequence={} timeout_ms={}", sequence,
                                        millis(timing::HEARTBEAT_WRITE_LIMIT)));
      continue;
    }
    if (!*sent) {
      if (channel->closing.load()) co_return ControlResult<void>{};
      diagnostics::log_info("transport.heartbeat",
                            fmt::format("event=send_failed sequence={} error={}", sequence,
                                        diagnostics::clip_remote(sent->error().display())));
      connection->close(CLOSE_HEARTBEAT_FAILED, "heartbeat failed");
      co_return std::unexpected(sent->error());
    }
  }
}

}  // namespace control
