#include "transport/control/channel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "platform/runtime/wait_queue.hpp"

namespace control {

namespace {

constexpr const char* WRITER_STOPPED = "控制流写任务已停止";
constexpr const char* WRITE_FAILED = "控制流写入失败";

bool is_input(const ControlMessage& m) {
  return std::holds_alternative<ControlMessage::LegacyInput>(m.value) ||
         std::holds_alternative<ControlMessage::ReliableInput>(m.value);
}

// The event of an input message, if it is one.
const protocol::InputEvent* input_event(const ControlMessage& m) {
  if (const auto* legacy = std::get_if<ControlMessage::LegacyInput>(&m.value)) {
    return &legacy->event;
  }
  if (const auto* reliable = std::get_if<ControlMessage::ReliableInput>(&m.value)) {
    return &reliable->event;
  }
  return nullptr;
}

bool is_state_sync(const ControlMessage& m) {
  const auto* event = input_event(m);
  return event && std::holds_alternative<protocol::InputPayload::StateSync>(event->payload.value);
}

}  // namespace

void OutboundMessage::complete(TextResult result) {
  if (!completion) return;
  completion->send(std::move(result));
  completion.reset();
}

// The high-priority channel: room for 32 messages; senders wait for a place. Only the writer
// takes from it, and the writer is woken through the shared notify.
class HighPriorityChannel : private runtime::detail::WaitQueue {
 public:
  explicit HighPriorityChannel(std::shared_ptr<runtime::Notify> writer_wake)
      : writer_wake_(std::move(writer_wake)) {}

  enum class Queued : std::uint8_t { yes, writer_stopped, timed_out };

  // Waits for room until `deadline` (none: as long as it takes). A message that was not
  // queued stays with the caller.
  asio::awaitable<Queued> send(OutboundMessage& message,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto waiter = std::make_shared<SendWaiter>();
    waiter->message = &message;
    auto ready = [&] {
      if (receiver_gone_) return true;
      if (items_.size() >= HIGH_PRIORITY_CAPACITY) return false;
      items_.push_back(std::move(message));
      waiter->accepted = true;
      return true;
    };
    if (deadline) {
      if (!co_await park_until(waiter, ready, *deadline)) co_return Queued::timed_out;
    } else {
      co_await park(waiter, ready);
    }
    if (!waiter->accepted) co_return Queued::writer_stopped;
    writer_wake_->notify_one();
    co_return Queued::yes;
  }

  std::optional<OutboundMessage> try_receive() {
    std::lock_guard lock(mutex());
    if (items_.empty()) return std::nullopt;
    OutboundMessage next = std::move(items_.front());
    items_.pop_front();
    // A place came free: the oldest waiting sender's message takes it.
    wake_one<SendWaiter>([&](SendWaiter& w) {
      items_.push_back(std::move(*w.message));
      w.accepted = true;
    });
    return next;
  }

  // The last sender is gone and nothing is left to write.
  bool finished() const {
    std::lock_guard lock(mutex());
    return sender_gone_ && items_.empty();
  }

  void release_sender() {
    {
      std::lock_guard lock(mutex());
      sender_gone_ = true;
    }
    writer_wake_->notify_one();
  }

  // The writer stops: later sends are refused, waiting ones too; returns what was queued.
  std::deque<OutboundMessage> close_receiver() {
    std::lock_guard lock(mutex());
    receiver_gone_ = true;
    wake_all();
    return std::exchange(items_, {});
  }

  std::size_t depth() const {
    std::lock_guard lock(mutex());
    return items_.size();
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex());
    return size();
  }

 private:
  struct SendWaiter : runtime::detail::Waiter {
    OutboundMessage* message = nullptr;
    bool accepted = false;
  };

  std::deque<OutboundMessage> items_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
  std::shared_ptr<runtime::Notify> writer_wake_;
};

ControlResult<void> ReliableInputQueue::enqueue(OutboundMessage outbound,
                                                transport::SessionMetrics& metrics) {
  std::optional<OutboundMessage> replaced;
  std::size_t depth = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(ControlError::transport(*closed_));
    if (is_state_sync(outbound.message) && !queue_.empty() &&
        is_state_sync(queue_.back().message)) {
      replaced = std::move(queue_.back());
      queue_.pop_back();
    }
    if (queue_.size() >= RELIABLE_INPUT_CAPACITY) {
      return std::unexpected(ControlError::backpressure());
    }
    queue_.push_back(std::move(outbound));
    depth = queue_.size();
  }
  writer_wake_->notify_one();
  // The replaced sync's sample goes before its sender hears success, so what that sender sees
  // next already counts it as cancelled.
  if (replaced) {
    metrics.cancel_reliable_input(input_event(replaced->message)->sequence);
    replaced->complete({});
  }
  transport::SessionMetrics::raise_peak(metrics.reliable_input_queue_peak, depth);
  return {};
}

std::optional<OutboundMessage> ReliableInputQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  OutboundMessage next = std::move(queue_.front());
  queue_.pop_front();
  return next;
}

void ReliableInputQueue::close(const std::string& reason) {
  std::deque<OutboundMessage> failed;
  {
    std::lock_guard lock(mutex_);
    closed_ = reason;
    failed = std::exchange(queue_, {});
  }
  for (auto& entry : failed) entry.complete(std::unexpected(reason));
  writer_wake_->notify_one();
}

std::optional<std::string> ReliableInputQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t ReliableInputQueue::depth() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

namespace {

void fail_waiting_writes(HighPriorityChannel& high_priority, ReliableInputQueue& reliable,
                         const std::string& reason) {
  for (auto& entry : high_priority.close_receiver()) entry.complete(std::unexpected(reason));
  reliable.close(reason);
}

// The one writer of the control stream: a ready protocol message goes first, then the front
// of the reliable queue; one frame, one write.
asio::awaitable<void> control_writer_task(std::unique_ptr<ControlSendStream> stream,
                                          std::shared_ptr<HighPriorityChannel> high_priority,
                                          std::shared_ptr<ReliableInputQueue> reliable,
                                          std::shared_ptr<transport::SessionMetrics> metrics,
                                          std::shared_ptr<runtime::Notify> wake) {
  for (;;) {
    std::optional<OutboundMessage> next = high_priority->try_receive();
    if (!next) next = reliable->try_pop();
    if (!next) {
      if (high_priority->finished() || reliable->closed()) {
        fail_waiting_writes(*high_priority, *reliable, WRITER_STOPPED);
        co_return;
      }
      co_await wake->notified();
      continue;
    }
    auto frame = encode_frame(next->message);
    if (!frame) {
      const std::string text = frame.error().display();
      diagnostics::log_info("transport",
                            fmt::format("event=control_frame_encode_failed error={}", text));
      next->complete(std::unexpected(text));
      continue;
    }
    auto written = co_await stream->write_all(*frame);
    if (written) {
      metrics->reliable_frames_sent.fetch_add(1);
      next->complete({});
      continue;
    }
    next->complete(std::unexpected(ControlError::transport(written.error()).display()));
    fail_waiting_writes(*high_priority, *reliable, WRITE_FAILED);
    co_return;
  }
}

}  // namespace

ControlSender::ControlSender(std::shared_ptr<HighPriorityChannel> high,
                             std::shared_ptr<ReliableInputQueue> reliable,
                             std::shared_ptr<transport::SessionMetrics> metrics)
    : high_priority_(std::move(high)),
      reliable_(std::move(reliable)),
      metrics_(std::move(metrics)) {}

ControlSender::~ControlSender() {
  reliable_->close(WRITER_STOPPED);
  high_priority_->release_sender();
}

asio::awaitable<ControlResult<void>> ControlSender::send(ControlMessage message) {
  co_return *co_await send_by(std::move(message), std::nullopt);
}

asio::awaitable<std::expected<ControlResult<void>, runtime::TimedOut>> ControlSender::send_until(
    ControlMessage message, std::chrono::steady_clock::time_point deadline) {
  co_return co_await send_by(std::move(message), deadline);
}

asio::awaitable<std::expected<ControlResult<void>, runtime::TimedOut>> ControlSender::send_by(
    ControlMessage message, std::optional<std::chrono::steady_clock::time_point> deadline) {
  using Outcome = std::expected<ControlResult<void>, runtime::TimedOut>;
  const auto stopped = [] {
    return Outcome(std::in_place,
                   std::unexpected(ControlError::transport("ERR_TRANSPORT_WRITE_TASK_STOPPED")));
  };
  auto [tx, rx] = runtime::oneshot<TextResult>();
  OutboundMessage outbound{std::move(message), std::move(tx)};
  if (is_input(outbound.message)) {
    if (auto queued = enqueue_reliable(std::move(outbound)); !queued)
      co_return Outcome(std::in_place, std::move(queued));
  } else {
    const std::uint64_t waiting = high_priority_->depth();
    transport::SessionMetrics::raise_peak(
        metrics_->high_priority_queue_peak,
        std::min<std::uint64_t>(waiting + 1, HIGH_PRIORITY_CAPACITY));
    switch (co_await high_priority_->send(outbound, deadline)) {
      case HighPriorityChannel::Queued::yes:
        break;
      case HighPriorityChannel::Queued::timed_out:
        co_return std::unexpected(runtime::TimedOut{});
      case HighPriorityChannel::Queued::writer_stopped:
        co_return stopped();
    }
  }
  std::expected<TextResult, runtime::SenderDropped> done;
  if (deadline) {
    auto answered = co_await rx.receive_until(*deadline);
    if (!answered) co_return std::unexpected(runtime::TimedOut{});
    done = std::move(*answered);
  } else {
    done = co_await rx.receive();
  }
  if (!done) co_return stopped();
  if (!*done)
    co_return Outcome(std::in_place, std::unexpected(ControlError::transport(done->error())));
  co_return Outcome(std::in_place);
}

ControlResult<void> ControlSender::enqueue_reliable(OutboundMessage outbound) {
  return reliable_->enqueue(std::move(outbound), *metrics_);
}

std::pair<std::uint64_t, std::uint64_t> ControlSender::queue_depths() const {
  return {high_priority_->depth(), reliable_->depth()};
}

std::size_t ControlSender::senders_waiting_for_room() const { return high_priority_->waiting(); }

ControlChannel::ControlChannel(std::shared_ptr<ControlSender> sender_handle,
                               std::shared_ptr<transport::SessionMetrics> session_metrics,
                               const ChannelContext& ctx, std::string peer)
    : sender(std::move(sender_handle)),
      metrics(std::move(session_metrics)),
      lease(std::make_shared<InputLease>(ctx.owner, ctx.input, *ctx.clock)),
      handoff(std::make_shared<HandoffState>()),
      context(ctx),
      peer_device_id(std::move(peer)),
      peer_platform_(static_cast<std::uint8_t>(protocol::RuntimePlatform::Unset)) {
  const auto now = ctx.clock->now();
  last_received.with([&](auto& at) { at = now; });
}

std::shared_ptr<ControlChannel> ControlChannel::create(
    std::unique_ptr<ControlSendStream> send_stream,
    std::shared_ptr<transport::SessionMetrics> metrics, const ChannelContext& context,
    std::string peer_device_id) {
  auto wake = std::make_shared<runtime::Notify>();
  auto high = std::make_shared<HighPriorityChannel>(wake);
  auto reliable = std::make_shared<ReliableInputQueue>(wake);
  auto sender = std::make_shared<ControlSender>(high, reliable, metrics);
  auto channel = std::make_shared<ControlChannel>(std::move(sender), metrics, context,
                                                  std::move(peer_device_id));
  context.runtime->spawn(control_writer_task(std::move(send_stream), std::move(high),
                                             std::move(reliable), std::move(metrics),
                                             std::move(wake)));
  return channel;
}

ControlResult<void> ControlChannel::set_negotiated(ProtocolVersion version) {
  return negotiated_.with([&](auto& stored) -> ControlResult<void> {
    if (stored) return std::unexpected(ControlError::protocol("ERR_TRANSPORT_NEGOTIATION_DONE"));
    stored = version;
    return {};
  });
}

std::optional<ProtocolVersion> ControlChannel::negotiated() const {
  return negotiated_.with([](const auto& stored) { return stored; });
}

bool ControlChannel::has_capability(unsigned bit) const {
  auto version = negotiated();
  return version && bit < 64 && (version->capabilities >> bit & 1u) != 0;
}

protocol::RuntimePlatform ControlChannel::peer_platform() const {
  return static_cast<protocol::RuntimePlatform>(peer_platform_.load());
}

void ControlChannel::set_peer_platform(protocol::RuntimePlatform platform) {
  peer_platform_.store(static_cast<std::uint8_t>(platform));
}

std::optional<HandoffCommand> ControlChannel::take_handoff_command() {
  return handoff->handoff_command.with(
      [](auto& slot) { return std::exchange(slot, std::nullopt); });
}

std::optional<std::pair<protocol::EdgeDirection, double>> ControlChannel::take_return_edge() {
  if (!handoff->return_edge_filled.load()) return std::nullopt;
  auto report =
      handoff->return_edge.with([](auto& slot) { return std::exchange(slot, std::nullopt); });
  if (!report) return std::nullopt;
  handoff->return_edge_filled.store(false);
  if (report->epoch == 0 || report->epoch != handoff->current_epoch.load()) return std::nullopt;
  return std::pair{report->edge, report->ratio};
}

asio::awaitable<ControlResult<void>> ControlChannel::send_file_offer(std::string json) {
  if (closing.load()) co_return ControlResult<void>{};
  ControlMessage offer{ControlMessage::FileOffer{std::move(json)}};
  co_return co_await sender->send(std::move(offer));
}

void ControlChannel::set_controller_edge(std::uint8_t edge) {
  controller_edge.store(edge);
  controller_edge_changed.notify_all();
}

}  // namespace control
