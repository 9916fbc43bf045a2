// The session's control layer as the session tasks use it: the control handshake, the receiver
// tasks of an authenticated session (with the clipboard-image acceptor), the notices to the
// peer and the file-list exchange.

#include <fmt/format.h>

#include <random>

#include "diagnostics/diagnostics.hpp"
#include "platform/runtime/time.hpp"
#include "transport/clipboard_relay.hpp"
#include "transport/close_codes.hpp"
#include "transport/control/handshake.hpp"
#include "transport/control/heartbeat.hpp"
#include "transport/control/inbound.hpp"
#include "transport/control/quic_streams.hpp"
#include "transport/pointer/quic_link.hpp"
#include "transport/pointer/receiver.hpp"
#include "transport/pointer/sender.hpp"
#include "transport/service_core.hpp"

namespace transport::detail {
namespace {

using asio::awaitable;

class ChannelControl final : public LiveControl {
 public:
  explicit ChannelControl(std::shared_ptr<control::ControlChannel> channel)
      : channel_(std::move(channel)) {}
  QueueDepths queue_depths() const override {
    auto [high, reliable] = channel_->sender->queue_depths();
    return {high, reliable};
  }
  std::optional<protocol::EdgeDirection> controller_edge() const override {
    switch (channel_->controller_edge.load()) {
      case 1:
        return protocol::EdgeDirection::Left;
      case 2:
        return protocol::EdgeDirection::Right;
      case 3:
        return protocol::EdgeDirection::Top;
      case 4:
        return protocol::EdgeDirection::Bottom;
      default:
        return std::nullopt;
    }
  }
  std::optional<control::ProtocolVersion> protocol() const override {
    return channel_->negotiated();
  }
  std::shared_ptr<control::ControlChannel> channel() const override { return channel_; }
  bool released() const override {
    return channel_->closing.load() && !channel_->pointer_stopped.load();
  }
  void set_released() override { channel_->closing.store(true); }
  bool peer_revoked_trust() const override { return channel_->peer_revoked_trust.load(); }
  bool peer_disconnected() const override { return channel_->peer_disconnected.load(); }

 private:
  std::shared_ptr<control::ControlChannel> channel_;
};

/// A session without a task runtime sends no motion; its sender refuses as one without a lease.
class LeaselessPointer final : public LivePointer {
 public:
  bool has_pending_motion() const override { return false; }
};

/// The session's datagram sender as the session table sees it.
class SenderPointer final : public LivePointer {
 public:
  explicit SenderPointer(std::shared_ptr<pointer::PointerSender> sender)
      : sender_(std::move(sender)) {}
  bool has_pending_motion() const override { return sender_->has_pending_motion(); }
  void stop() override { sender_->set_lease_epoch(0); }
  void start(std::uint64_t epoch) override { sender_->set_lease_epoch(epoch); }
  std::expected<void, std::string> accumulate(std::int32_t dx, std::int32_t dy) override {
    if (auto r = sender_->accumulate(sender_->lease_epoch(), dx, dy); !r)
      return std::unexpected(r.error().display());
    return {};
  }
  std::shared_ptr<pointer::PointerSender> sender() const override { return sender_; }

 private:
  std::shared_ptr<pointer::PointerSender> sender_;
};

/// Waits until the receivers are stopped: the stand-in of the tasks that come later.
awaitable<void> until_stopped() {
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

/// The first of the reader, the heartbeat and the pointer receiver to end.
struct FirstEnd {
  std::mutex mutex;
  std::optional<std::expected<void, std::string>> result;
  runtime::Notify done;
  void set(std::expected<void, std::string> r) {
    {
      std::lock_guard lock(mutex);
      if (result) return;
      result = std::move(r);
    }
    done.notify_one();
  }
};

awaitable<std::expected<void, std::string>> as_text(awaitable<control::ControlResult<void>> task) {
  auto r = co_await std::move(task);
  if (r) co_return std::expected<void, std::string>{};
  co_return std::unexpected(r.error().display());
}

awaitable<void> notify_peer_edge_changed(std::shared_ptr<control::ControlChannel> channel,
                                         std::shared_ptr<ServiceCore> core) {
  for (;;) {
    co_await channel->controller_edge_changed.notified();
    core->shared->log("event=peer_edge_changed_notify emitting_status");
    core->shared->emit_status();
  }
}

/// Sends one notice and waits for its answer, each for at most 750 ms. The error names the
/// step that did not finish.
awaitable<control::ControlResult<void>> notice_and_answer(control::ControlChannel& channel,
                                                          control::ControlMessage notice,
                                                          runtime::Notify& answered,
                                                          std::string send_timeout,
                                                          std::string ack_timeout) {
  auto sent = co_await runtime::with_timeout(channel.sender->send(std::move(notice)), NOTICE_LIMIT);
  if (!sent) co_return std::unexpected(control::ControlError::transport(std::move(send_timeout)));
  if (!*sent) co_return std::unexpected(sent->error());
  auto acked = co_await runtime::with_timeout(answered.notified(), NOTICE_LIMIT);
  if (!acked) co_return std::unexpected(control::ControlError::transport(std::move(ack_timeout)));
  co_return control::ControlResult<void>{};
}

}  // namespace

std::shared_ptr<LiveControl> live_control(std::shared_ptr<control::ControlChannel> channel) {
  return std::make_shared<ChannelControl>(std::move(channel));
}

awaitable<std::expected<ControlSetup, std::string>> control_handshake(
    const ServiceCore& core, const quic::Connection& connection, AuthRole role,
    std::shared_ptr<SessionMetrics> metrics, std::string peer_device_id) {
  auto control_connection = std::make_shared<control::QuicControlConnection>(connection);
  // One co_await per statement: g++ 12 miscompiles a co_await inside a conditional operator.
  control::ControlResult<control::HandshakeResult> result;
  if (role == AuthRole::initiator)
    result = co_await control::handshake_initiator(*control_connection, metrics,
                                                   core.channel_context, peer_device_id);
  else
    result = co_await control::handshake_responder(*control_connection, metrics,
                                                   core.channel_context, peer_device_id);
  if (!result) co_return std::unexpected(result.error().display());
  ControlSetup setup;
  setup.channel = result->channel;
  setup.control = live_control(result->channel);
  setup.recv = std::move(result->recv);
  setup.connection = control_connection;
  setup.protocol = result->negotiated;
  setup.runtime = result->peer_summary;
  co_return setup;
}

awaitable<std::expected<void, std::string>> receiver_end(
    awaitable<std::expected<void, std::string>> task, std::string panic) {
  try {
    co_return co_await std::move(task);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(panic + e.what());
  } catch (const std::exception& e) {
    co_return std::unexpected(panic + e.what());
  }
}

awaitable<std::expected<void, std::string>> run_session_receivers(
    std::shared_ptr<ServiceCore> core, quic::Connection connection, ControlSetup& setup,
    std::shared_ptr<SessionMetrics> metrics) {
  auto first = std::make_shared<FirstEnd>();
  runtime::TaskGroup group(co_await asio::this_coro::executor);
  auto channel = setup.channel;
  // No captures: a capturing lambda's coroutine reads them through the closure, which is gone
  // once this function returns while the group's tasks still run. Parameters live in the frame.
  auto settle = [](std::shared_ptr<FirstEnd> first,
                   awaitable<std::expected<void, std::string>> task) -> awaitable<void> {
    first->set(co_await std::move(task));
  };
  // The three whose end ends the session start in a random order, so that none of them is
  // always looked at first when several end at once.
  std::vector<std::function<void()>> enders = {
      [&] {
        group.spawn(
            settle(first, receiver_end(as_text(control::heartbeat_task(setup.connection, channel)),
                                       std::string(HEARTBEAT_PANIC))));
      },
      [&] {
        if (!channel->context.runtime) {
          // Without a task runtime there is no pacer: nothing is injected, nothing ends.
          group.spawn([](std::shared_ptr<FirstEnd>) -> awaitable<void> {
            co_await until_stopped();
          }(first));
          return;
        }
        group.spawn(
            settle(first, receiver_end(pointer::receive_datagrams_with_injector(
                                           std::make_shared<pointer::QuicDatagramLink>(connection),
                                           channel, metrics),
                                       std::string(POINTER_RECEIVER_PANIC))));
      },
      [&] {
        group.spawn(settle(
            first, receiver_end(
                       as_text(control::run_control_session(std::move(setup.recv), channel)), "")));
      },
  };
  static thread_local std::minstd_rand pick{std::random_device{}()};
  std::shuffle(enders.begin(), enders.end(), pick);
  for (auto& start : enders) start();
  group.spawn(notify_peer_edge_changed(channel, core));
  if (core->clipboard) {
    auto inbox = std::make_shared<ClipboardImageInbox>(core->clipboard, core->blocking_executor());
    channel->clipboard_text_received = [inbox] { inbox->text_received(); };
    group.spawn(accept_clipboard_image_streams(connection, inbox));
  }
  group.spawn(until_stopped());
  co_await first->done.notified();
  // A released channel ends its heartbeat at once; the notice that released it closes the
  // connection with its own code (100 disconnect, 1 revocation), which must reach the peer.
  // A pacer stopped by a lapsed lease closes it as a pointer failure, whichever task saw the
  // end first: the peer learns of it at once, and the dialling side dials again.
  const bool pointer_stopped = channel->pointer_stopped.load();
  if (pointer_stopped)
    connection.close(close_code::POINTER_RECEIVER_FAILED.code,
                     close_code::POINTER_RECEIVER_FAILED.reason);
  else if (!channel->closing.load())
    connection.close(close_code::RECEIVER_STOPPED.code, close_code::RECEIVER_STOPPED.reason);
  group.abort();
  co_await group.wait();
  if (pointer_stopped) co_return std::unexpected(std::string("ERR_TRANSPORT_POINTER_STOPPED"));
  std::lock_guard lock(first->mutex);
  co_return *first->result;
}

std::shared_ptr<LivePointer> make_pointer_sender(const ServiceCore& core,
                                                 const quic::Connection& connection,
                                                 const ControlSetup& setup,
                                                 std::shared_ptr<SessionMetrics> metrics) {
  const auto& context = core.channel_context;
  if (!context.runtime || !setup.channel) return std::make_shared<LeaselessPointer>();
  // Latency is sampled only when the peer acknowledges applied pointer input.
  const bool sampling = setup.channel->has_capability(control::cap::INPUT_APPLIED_ACK);
  return std::make_shared<SenderPointer>(pointer::PointerSender::create(
      std::make_shared<pointer::QuicDatagramLink>(connection), std::move(metrics),
      setup.channel->handoff, sampling, *context.runtime, *context.clock));
}

awaitable<void> reset_input_state(control::ControlChannel& channel) {
  auto guard = co_await channel.input_state_lock.lock();
  channel.input_state = protocol::InputState{};
}

awaitable<void> notify_peer_trust_revocation(std::shared_ptr<ServiceCore> core,
                                             std::shared_ptr<LiveConnection> connection,
                                             std::shared_ptr<LiveControl> control) {
  auto channel = control ? control->channel() : nullptr;
  if (channel) {
    const bool stop_pair = channel->negotiated().has_value() &&
                           channel->has_capability(control::cap::TRUST_REVOCATION);
    channel->closing.store(true);
    control::ControlMessage notice;
    control::ControlResult<void> outcome;
    if (stop_pair) {
      notice.value = control::ControlMessage::StopPair{};
      outcome = co_await notice_and_answer(*channel, std::move(notice), channel->stop_pair_acked,
                                           "ERR_TRANSPORT_STOP_PAIR_SEND_TIMEOUT",
                                           "ERR_TRANSPORT_STOP_PAIR_ACK_TIMEOUT");
    } else {
      notice.value = control::ControlMessage::Release{};
      outcome = co_await notice_and_answer(*channel, std::move(notice), channel->release_acked,
                                           "ERR_TRANSPORT_RELEASE_SEND_TIMEOUT",
                                           "ERR_TRANSPORT_RELEASE_ACK_TIMEOUT");
    }
    if (outcome) {
      co_await reset_input_state(*channel);
    } else {
      core->shared->log(fmt::format("notify peer trust revocation failed error={}",
                                    diagnostics::clip_remote(outcome.error().display())));
    }
  } else if (control) {
    control->set_released();
  }
  if (connection)
    connection->close(close_code::TRUST_REVOKED.code, close_code::TRUST_REVOKED.reason);
}

awaitable<void> sync_files_with_peer(std::shared_ptr<ServiceCore> core,
                                     std::shared_ptr<LiveControl> control) {
  auto channel = control ? control->channel() : nullptr;
  if (channel && !channel->closing.load()) {
    control::ControlMessage query;
    query.value = control::ControlMessage::FileQuery{};
    (void)co_await channel->sender->send(std::move(query));
  }
  const auto& neighbours = core->channel_context.neighbours;
  if (channel && neighbours) {
    if (auto files = neighbours->list_local_files()) {
      for (auto& json : *files) {
        if (channel->closing.load()) break;
        (void)co_await channel->send_file_offer(std::move(json));
      }
    }
  }
  core->shared->events().emit("transfer-peer-file-refreshed", nullptr);
}

}  // namespace transport::detail
