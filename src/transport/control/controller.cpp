#include "transport/control/controller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "diagnostics/diagnostics.hpp"
#include "platform/runtime/time.hpp"
#include "transport/control/handshake.hpp"
#include "transport/control/timing.hpp"

namespace control {

asio::awaitable<ControlResult<void>> request_handoff(ControlChannel& channel,
                                                     ControlMessage message,
                                                     runtime::OneshotReceiver<TextResult> result) {
  if (auto sent = co_await channel.sender->send(std::move(message)); !sent) co_return sent;
  auto answer = co_await result.receive();
  if (!answer)
    co_return std::unexpected(ControlError::transport("ERR_TRANSPORT_HANDOFF_CANCELLED"));
  if (!*answer) co_return std::unexpected(ControlError::injection(answer->error()));
  co_return ControlResult<void>{};
}

asio::awaitable<ControlResult<void>> wait_handoff_result(ControlChannel& channel,
                                                         ControlMessage message,
                                                         std::uint64_t epoch, bool begin) {
  auto [tx, rx] = runtime::oneshot<TextResult>();
  const auto key = std::pair{epoch, begin};
  channel.handoff->result_waiters.with(
      [&](auto& waiters) { waiters.insert_or_assign(key, std::move(tx)); });
  auto outcome = co_await runtime::with_timeout(
      request_handoff(channel, std::move(message), std::move(rx)), timing::HANDOFF_RESULT_LIMIT);
  // Only our own waiter goes: a newer wait under the same key may have replaced it, and its
  // sender is then already closed.
  channel.handoff->result_waiters.with([&](auto& waiters) {
    auto it = waiters.find(key);
    if (it != waiters.end() && !it->second.is_open()) waiters.erase(it);
  });
  if (!outcome) co_return std::unexpected(ControlError::transport("ERR_TRANSPORT_HANDOFF_TIMEOUT"));
  co_return *outcome;
}

asio::awaitable<ControlResult<void>> cancel_handoff(ControlChannel& channel, std::uint64_t epoch) {
  auto ops = co_await channel.lease_ops.lock();
  if (epoch == 0)
    co_return std::unexpected(ControlError::protocol("ERR_TRANSPORT_CANCEL_NO_EPOCH"));
  auto& handoff = *channel.handoff;
  const std::uint64_t current = handoff.current_epoch.load();
  if (current != 0 && current != epoch) {
    co_return std::unexpected(ControlError::protocol("ERR_TRANSPORT_CANCEL_EPOCH_MISMATCH"));
  }
  handoff.current_epoch = 0;
  handoff.return_edge.with([](auto& slot) { slot.reset(); });

  ControlMessage cancel{ControlMessage::HandoffCancel{epoch}};
  auto cancelled = co_await wait_handoff_result(channel, std::move(cancel), epoch, false);
  if (!cancelled) {
    if (cancelled.error().kind != ControlError::Kind::Transport) {
      handoff.release_failed = true;
      co_return cancelled;
    }
    if (auto waited = co_await await_confirmed_expiry(channel, epoch); !waited) co_return waited;
  }
  handoff.release_failed = false;
  auto state = co_await channel.input_state_lock.lock();
  channel.input_state = {};
  co_return ControlResult<void>{};
}

asio::awaitable<ControlResult<void>> await_confirmed_expiry(ControlChannel& channel,
                                                            std::uint64_t epoch) {
  channel.handoff->current_epoch = 0;
  auto expiry = channel.handoff->confirmed_expiry(epoch);
  if (!expiry) co_return std::unexpected(expiry.error());
  const auto remaining =
      std::max(std::chrono::steady_clock::duration::zero(), *expiry - channel.context.clock->now());
  diagnostics::log_info(
      "transport.lease",
      fmt::format("event=await_confirmed_expiry epoch={} remaining_ms={}", epoch,
                  std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count()));
  co_await runtime::sleep_for(remaining);
  co_return ControlResult<void>{};
}

asio::awaitable<ControlResult<void>> send_reliable_input(ControlChannel& channel,
                                                         std::uint64_t epoch,
                                                         protocol::InputEvent event) {
  auto& handoff = *channel.handoff;
  if (epoch == 0 || epoch != handoff.current_epoch.load()) {
    co_return std::unexpected(ControlError::protocol("ERR_TRANSPORT_NO_LEASE"));
  }
  if (channel.closing.load())
    co_return std::unexpected(ControlError::protocol("ERR_TRANSPORT_CLOSING"));
  if (std::holds_alternative<protocol::InputPayload::PointerMove>(event.payload.value)) {
    co_return std::unexpected(ControlError::protocol("ERR_TRANSPORT_WRONG_CHANNEL"));
  }
  if (!channel.negotiated()) {
    co_return std::unexpected(ControlError::protocol("ERR_TRANSPORT_NOT_NEGOTIATED"));
  }
  auto normalized = normalize_input_event(event, channel.has_capability(cap::PHYSICAL_HID_KEYS));
  if (!normalized) co_return std::unexpected(normalized.error());

  auto state_guard = co_await channel.input_state_lock.lock();
  if (handoff.current_epoch.load() != epoch) {
    co_return std::unexpected(ControlError::protocol("ERR_TRANSPORT_LEASE_EXPIRED_WAITING"));
  }
  protocol::InputState next = channel.input_state;
  if (auto applied = next.apply(*normalized); !applied) {
    co_return std::unexpected(ControlError::protocol(applied.error().message()));
  }
  const bool sampled = channel.has_capability(cap::INPUT_APPLIED_ACK);
  if (sampled)
    channel.metrics->track_reliable_input(normalized->sequence, normalized->timestamp_micros);
  const std::uint64_t sequence = normalized->sequence;
  ControlMessage input{ControlMessage::ReliableInput{epoch, std::move(*normalized)}};
  auto sent = co_await channel.sender->send(std::move(input));
  if (!sent) {
    if (sampled) channel.metrics->cancel_reliable_input(sequence);
    co_return sent;
  }
  channel.input_state = std::move(next);
  co_return ControlResult<void>{};
}

}  // namespace control
