#include "transport/control/inbound.hpp"

#include <fmt/format.h>

#include <variant>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "platform/runtime/time.hpp"
#include "transport/control/frame_reader.hpp"
#include "transport/control/handshake.hpp"
#include "transport/control/timing.hpp"

namespace control {
namespace {

using M = ControlMessage;

constexpr const char* NOT_NEGOTIATED_LEASE = "未协商输入租约";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

ControlResult<void> ok() { return {}; }

// The handlers of one session's inbound loop; `released` is the loop's own flag.
class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<ControlChannel> channel, InboundCapabilities caps)
      : channel_(std::move(channel)), ch_(*channel_), caps_(caps) {}

  bool released() const { return released_; }

  asio::awaitable<ControlResult<void>> handle(const M& message) {
    co_return co_await std::visit([this](const auto& m) { return on(m); }, message.value);
  }

 private:
  asio::awaitable<ControlResult<void>> reply(M message) {
    co_return co_await ch_.sender->send(std::move(message));
  }

  // Kinds refused before dispatch never get here; these handle the rest.
  template <class T>
  asio::awaitable<ControlResult<void>> on(const T&) {
    co_return ok();
  }

  asio::awaitable<ControlResult<void>> on(const M::Release&) {
    ch_.closing = true;
    if (auto released = ch_.lease->release_and_clear(); !released) co_return released;
    released_ = true;
    M answer{M::ReleaseAck{}};
    co_return co_await reply(std::move(answer));
  }
  asio::awaitable<ControlResult<void>> on(const M::ReleaseAck&) {
    ch_.release_acked.notify_one();
    co_return ok();
  }
  asio::awaitable<ControlResult<void>> on(const M::InputApplied& m) {
    if (m.channel == AckChannel::ReliableInput) {
      const auto wall = ch_.context.clock->wall_micros();
      ch_.metrics->complete_reliable_input(m.sequence,
                                           wall < 0 ? 0 : static_cast<std::uint64_t>(wall));
    } else {
      ch_.metrics->complete_pointer_input(m.sequence, ch_.context.clock->now());
    }
    co_return ok();
  }
  asio::awaitable<ControlResult<void>> on(const M::HandoffBegin& m) {
    auto outcome = co_await begin_handoff(m);
    if (fatal_) co_return std::unexpected(*fatal_);
    std::optional<std::string> error;
    if (!outcome) error = outcome.error().display();
    M answer{M::HandoffResult{m.epoch, true, std::move(error)}};
    co_return co_await reply(std::move(answer));
  }
  asio::awaitable<ControlResult<void>> on(const M::HandoffCancel& m) {
    auto outcome = co_await cancel_handoff(m.epoch);
    if (!outcome) co_return std::unexpected(outcome.error());  // fatal
    M answer{M::HandoffResult{m.epoch, false, *outcome}};
    co_return co_await reply(std::move(answer));
  }
  asio::awaitable<ControlResult<void>> on(const M::HandoffResult& m) {
    auto waiter = ch_.handoff->result_waiters.with([&](auto& waiters) {
      std::optional<runtime::OneshotSender<TextResult>> found;
      if (auto it = waiters.find({m.epoch, m.begin}); it != waiters.end()) {
        found.emplace(std::move(it->second));
        waiters.erase(it);
      }
      return found;
    });
    if (waiter) {
      waiter->send(m.error ? TextResult(std::unexpected(*m.error)) : TextResult{});
    }
    co_return ok();
  }
  asio::awaitable<ControlResult<void>> on(const M::ReliableInput& m) {
    auto applied = ch_.lease->run_input_application(m.epoch, m.event);
    if (!applied) co_return std::unexpected(applied.error());
    if (*applied && caps_.input_applied_ack) {
      M answer{M::InputApplied{AckChannel::ReliableInput, m.event.sequence}};
      co_return co_await reply(std::move(answer));
    }
    co_return ok();
  }
  asio::awaitable<ControlResult<void>> on(const M::PointerBoundary& m) {
    if (m.epoch != 0 && m.epoch == ch_.handoff->current_epoch.load()) {
      ch_.handoff->return_edge.with([&](auto& slot) {
        slot = ReturnEdgeReport{m.epoch, m.edge, m.position / 1'000'000.0};
      });
      ch_.handoff->return_edge_filled = true;
    }
    co_return ok();
  }
  asio::awaitable<ControlResult<void>> on(const M::LeaseRenew& m) {
    const bool granted = ch_.lease->renew(m.epoch, m.sequence).has_value();
    M answer{M::LeaseRenewAck{m.epoch, m.sequence, granted}};
    co_return co_await reply(std::move(answer));
  }
  asio::awaitable<ControlResult<void>> on(const M::LeaseRenewAck& m) {
    auto pending = ch_.handoff->pending_renewal.with([&](auto& slot) {
      std::optional<PendingRenewal> taken;
      if (slot && slot->epoch == m.epoch && slot->sequence == m.sequence) {
        taken = std::exchange(slot, std::nullopt);
      }
      return taken;
    });
    if (pending) pending->completion.send(m.granted);
    co_return ok();
  }
  asio::awaitable<ControlResult<void>> on(const M::StopPair&) {
    ch_.closing = true;
    if (auto released = ch_.lease->release_and_clear(); !released) co_return released;
    ch_.peer_revoked_trust = true;
    released_ = true;
    M answer{M::StopPairAck{}};
    co_return co_await reply(std::move(answer));
  }
  asio::awaitable<ControlResult<void>> on(const M::StopPairAck&) {
    ch_.stop_pair_acked.notify_one();
    co_return ok();
  }
  asio::awaitable<ControlResult<void>> on(const M::UserDisconnect&) {
    ch_.closing = true;
    if (auto released = ch_.lease->release_and_clear(); !released) co_return released;
    ch_.peer_disconnected = true;
    released_ = true;
    M answer{M::UserDisconnectAck{}};
    co_return co_await reply(std::move(answer));
  }
  asio::awaitable<ControlResult<void>> on(const M::UserDisconnectAck&) {
    ch_.disconnect_acked.notify_one();
    co_return ok();
  }
  asio::awaitable<ControlResult<void>> on(const M::Heartbeat& m) {
    M answer{M::HeartbeatAck{m.sequence}};
    co_return co_await reply(std::move(answer));
  }
  asio::awaitable<ControlResult<void>> on(const M::ClipboardText& m) {
    auto& neighbours = ch_.context.neighbours;
    if (neighbours && neighbours->clipboard_sync_enabled()) {
      // Images of this session accepted before this text no longer count: the text is newer.
      if (ch_.clipboard_text_received) ch_.clipboard_text_received();
      neighbours->write_remote_text(m.text);
    }
    co_return ok();
  }
  asio::awaitable<ControlResult<void>> on(const M::FileOffer& m) {
    if (ch_.context.neighbours) {
      ch_.context.neighbours->handle_remote_file_offer(m.json, ch_.peer_device_id);
    }
    co_return ok();
  }
  asio::awaitable<ControlResult<void>> on(const M::FileDelete& m) {
    if (ch_.context.neighbours) {
      ch_.context.neighbours->handle_remote_file_delete(m.file_id, ch_.peer_device_id);
    }
    co_return ok();
  }
  asio::awaitable<ControlResult<void>> on(const M::FileQuery&) {
    answer_file_query();
    co_return ok();
  }

  // A refused begin is answered with its text and the loop goes on; only a failed release
  // after a failed placement is fatal (fatal_).
  asio::awaitable<ControlResult<void>> begin_handoff(const M::HandoffBegin& m) {
    auto& handoff = *ch_.handoff;
    if (ch_.closing.load() || m.epoch == 0 || m.epoch <= handoff.highest_begin_epoch.load()) {
      co_return std::unexpected(ControlError::protocol("交接代次重复或已过期"));
    }
    handoff.highest_begin_epoch = m.epoch;
    if (auto reserved = ch_.lease->reserve(m.epoch); !reserved) co_return reserved;
    const double ratio = m.edge ? m.position / 1'000'000.0 : 0.0;
    auto placed =
        co_await wait_pacer_handoff(ch_, HandoffCommand::Kind::Begin, m.edge, ratio, m.epoch);
    if (!placed) {
      if (auto released = ch_.lease->release_and_clear(); !released) {
        fatal_ = released.error();
      }
      co_return placed;
    }
    if (auto active = ch_.lease->activate(m.epoch); !active) co_return active;
    ch_.set_controller_edge(
        m.edge ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*m.edge) + 1) : 0);
    co_return ok();
  }

  // The reply's error text, or the loop's fatal error.
  asio::awaitable<ControlResult<std::optional<std::string>>> cancel_handoff(std::uint64_t epoch) {
    auto refuse = [](const ControlError& e) { return std::optional<std::string>(e.display()); };
    if (epoch == 0 || epoch > ch_.handoff->highest_begin_epoch.load()) {
      co_return refuse(ControlError::protocol("取消交接代次不匹配"));
    }
    if (!ch_.lease->owns(epoch)) {
      ch_.set_controller_edge(0);
      co_return std::nullopt;
    }
    if (auto released = ch_.lease->release_pressed_input(epoch); !released) {
      co_return refuse(released.error());
    }
    auto dropped =
        co_await wait_pacer_handoff(ch_, HandoffCommand::Kind::Cancel, std::nullopt, 0.0, epoch);
    if (!dropped) co_return refuse(dropped.error());
    if (auto gone = ch_.lease->relinquish(epoch); !gone) co_return refuse(gone.error());
    ch_.set_controller_edge(0);
    co_return std::nullopt;
  }

  // Answered on a task of its own, one at a time: two sides answering thousands of records
  // inline would each wait on their own writer, and the control stream with them.
  void answer_file_query() {
    if (!ch_.context.neighbours) return;
    if (file_query_->query()) ch_.context.runtime->spawn(send_local_files(channel_, file_query_));
  }

  static asio::awaitable<void> send_local_files(std::shared_ptr<ControlChannel> channel,
                                                std::shared_ptr<AnswerTurns<>> turns) {
    while (turns->next()) {
      auto files = channel->context.neighbours->list_local_files();
      if (!files) continue;
      for (auto& json : *files) {
        M offer{M::FileOffer{std::move(json)}};
        (void)co_await channel->sender->send(std::move(offer));
      }
    }
  }

 public:
  std::optional<ControlError> fatal_;

 private:
  std::shared_ptr<ControlChannel> channel_;
  ControlChannel& ch_;
  InboundCapabilities caps_;
  bool released_ = false;
  std::shared_ptr<AnswerTurns<>> file_query_ = std::make_shared<AnswerTurns<>>();
};

}  // namespace

InboundCapabilities InboundCapabilities::of(const ControlChannel& channel) {
  return {channel.has_capability(cap::INPUT_APPLIED_ACK),
          channel.has_capability(cap::TRUST_REVOCATION), channel.has_capability(cap::INPUT_LEASE)};
}

std::optional<std::string> inbound_refusal(const ControlMessage& message,
                                           const InboundCapabilities& caps, bool released) {
  using R = std::optional<std::string>;
  auto lease_kind = [&]() -> R { return caps.input_lease ? R{} : R{NOT_NEGOTIATED_LEASE}; };
  return std::visit(
      Overloaded{
          [](const M::Hello&) -> R { return "控制流握手帧不能重复"; },
          [](const M::HelloAck&) -> R { return "控制流握手帧不能重复"; },
          [](const M::RuntimeSummary&) -> R { return "控制流握手帧不能重复"; },
          [&](const M::LegacyInput&) -> R {
            return released ? "远端释放后仍发送输入" : "输入缺少安全交接代次，请升级对端";
          },
          [&](const M::InputApplied&) -> R {
            return caps.input_applied_ack ? R{} : R{"远端发送了未协商的输入注入确认"};
          },
          [&](const M::LegacyPointerHandoff&) -> R {
            return caps.input_lease ? "旧版指针交接没有输入租约，请升级对端"
                                    : "远端发送了未协商的指针边缘交接";
          },
          [&](const M::LegacyReturnEdge&) -> R {
            return caps.input_lease ? "旧版返回边缘没有交接代次" : "远端发送了未协商的指针边缘返回";
          },
          [&](const M::HandoffBegin&) { return lease_kind(); },
          [&](const M::HandoffCancel&) { return lease_kind(); },
          [&](const M::HandoffResult&) { return lease_kind(); },
          [&](const M::ReliableInput&) { return lease_kind(); },
          [&](const M::PointerBoundary&) { return lease_kind(); },
          [&](const M::LeaseRenew&) { return lease_kind(); },
          [&](const M::LeaseRenewAck&) { return lease_kind(); },
          [&](const M::StopPair&) -> R {
            return caps.trust_revocation ? R{} : R{"远端发送了未协商的可信关系撤销"};
          },
          [&](const M::StopPairAck&) -> R {
            return caps.trust_revocation ? R{} : R{"远端发送了未协商的可信关系撤销确认"};
          },
          [](const auto&) -> R { return std::nullopt; },
      },
      message.value);
}

asio::awaitable<ControlResult<void>> handle_control_frames(ControlRecvStream& recv,
                                                           std::shared_ptr<ControlChannel> channel,
                                                           InboundCapabilities caps) {
  Dispatcher dispatcher(channel, caps);
  for (;;) {
    auto frame = co_await read_control_frame(recv);
    if (!frame) {
      if (dispatcher.released()) co_return ok();
      co_return std::unexpected(frame.error());
    }
    channel->metrics->reliable_frames_received.fetch_add(1);
    const auto now = channel->context.clock->now();
    channel->last_received.with([&](auto& at) { at = now; });
    if (auto refused = inbound_refusal(*frame, caps, dispatcher.released())) {
      co_return std::unexpected(ControlError::protocol(*refused));
    }
    auto handled = co_await dispatcher.handle(*frame);
    if (dispatcher.fatal_) co_return std::unexpected(*dispatcher.fatal_);
    if (!handled) co_return handled;
  }
}

asio::awaitable<ControlResult<void>> run_control_session(std::unique_ptr<ControlRecvStream> recv,
                                                         std::shared_ptr<ControlChannel> channel) {
  LeaseCleanup cleanup(channel->lease);
  if (!channel->lease->pin_controller_platform(channel->peer_platform())) {
    co_return std::unexpected(ControlError::protocol("ERR_TRANSPORT_CONTROLLER_PLATFORM_CHANGED"));
  }
  auto result = co_await handle_control_frames(*recv, channel, InboundCapabilities::of(*channel));
  if (auto released = channel->lease->release_and_clear(); !released) co_return released;
  co_return result;
}

asio::awaitable<ControlResult<void>> wait_pacer_handoff(ControlChannel& channel,
                                                        HandoffCommand::Kind kind,
                                                        std::optional<protocol::EdgeDirection> edge,
                                                        double ratio, std::uint64_t epoch) {
  auto [tx, rx] = runtime::oneshot<TextResult>();
  const bool stored = channel.handoff->handoff_command.with([&](auto& slot) {
    if (slot) return false;
    slot = HandoffCommand{kind, edge, ratio, epoch, std::move(tx)};
    return true;
  });
  if (!stored) co_return std::unexpected(ControlError::protocol("指针交接尚未完成"));
  channel.handoff->ring_pacer();
  auto answer = co_await runtime::with_timeout(rx.receive(), timing::PACER_HANDOFF_LIMIT);
  if (!answer) {
    // A command the pacer never took would block every later one; it goes with its waiter.
    channel.handoff->handoff_command.with([&](auto& slot) {
      if (slot && slot->epoch == epoch && slot->kind == kind) slot.reset();
    });
    co_return std::unexpected(ControlError::transport("物理指针交接超时"));
  }
  if (!*answer) co_return std::unexpected(ControlError::transport("物理指针交接已取消"));
  if (!**answer) co_return std::unexpected(ControlError::injection((*answer)->error()));
  co_return ok();
}

}  // namespace control
