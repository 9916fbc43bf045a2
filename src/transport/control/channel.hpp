#pragma once
// The control channel of one authenticated session: the sending end of the control stream
// (two queues drained by one writer task) and the state the handlers of both directions share.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "platform/runtime/mutex.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "protocol/input_state.hpp"
#include "transport/control/codec.hpp"
#include "transport/control/handoff_state.hpp"
#include "transport/control/lease.hpp"
#include "transport/control/neighbours.hpp"
#include "transport/control/streams.hpp"
#include "transport/metrics/metrics.hpp"
#include "util/clock.hpp"

namespace control {

/// Room of the high-priority channel; senders wait for a place.
inline constexpr std::size_t HIGH_PRIORITY_CAPACITY = 32;
/// Room of the reliable-input queue; senders fail at once with Backpressure.
inline constexpr std::size_t RELIABLE_INPUT_CAPACITY = 256;

/// What the channels of one process share: the task runtime, the input owner, the injection
/// side, the services the inbound loop calls and the clock.
struct ChannelContext {
  runtime::Runtime* runtime = nullptr;
  std::shared_ptr<InputOwner> owner;
  std::shared_ptr<RemoteInput> input;
  std::shared_ptr<ControlNeighbours> neighbours;  // none: clipboard and file messages are dropped
  const util::Clock* clock = &util::SystemClock::instance();
  /// The capabilities this side offers in its handshake: every one it knows unless a test
  /// plays a peer of an older build.
  std::uint64_t offered_capabilities = ~std::uint64_t{0};
};

/// One queued message and the completion its sender waits on.
struct OutboundMessage {
  ControlMessage message;
  std::optional<runtime::OneshotSender<TextResult>> completion;
  /// Resolves the completion, if any, once.
  void complete(TextResult result);
};

/// Input waiting for the writer: at most 256 entries; a close fails them all.
class ReliableInputQueue {
 public:
  explicit ReliableInputQueue(std::shared_ptr<runtime::Notify> writer_wake)
      : writer_wake_(std::move(writer_wake)) {}
  /// Appends one input message; see ControlSender::enqueue_reliable.
  ControlResult<void> enqueue(OutboundMessage outbound, transport::SessionMetrics& metrics);
  /// The front entry, if any.
  std::optional<OutboundMessage> try_pop();
  /// Closes the queue (a later reason replaces an earlier one) and fails every entry with it.
  void close(const std::string& reason);
  /// The close reason, none while open.
  std::optional<std::string> closed() const;
  std::size_t depth() const;

 private:
  mutable std::mutex mutex_;
  std::deque<OutboundMessage> queue_;
  std::optional<std::string> closed_;
  std::shared_ptr<runtime::Notify> writer_wake_;
};

class HighPriorityChannel;

/// The sending handle of a channel. The last holder's release closes the reliable queue with
/// "控制流写任务已停止" and lets the writer finish what the high-priority channel holds.
class ControlSender {
 public:
  ControlSender(std::shared_ptr<HighPriorityChannel> high,
                std::shared_ptr<ReliableInputQueue> reliable,
                std::shared_ptr<transport::SessionMetrics> metrics);
  ~ControlSender();
  ControlSender(const ControlSender&) = delete;
  ControlSender& operator=(const ControlSender&) = delete;

  /// Queues the message and returns once the writer wrote it or failed it. Build the message
  /// as a named local and move it in: g++ 12 destroys an aggregate temporary twice when it
  /// appears in a co_await expression.
  asio::awaitable<ControlResult<void>> send(ControlMessage message);
  /// The same, waiting for room and for the write at most until `deadline`: TimedOut when it
  /// passed first. A message that found room stays queued and is still written; one that
  /// found none is dropped. One timer, no task of its own: cheap enough for every heartbeat.
  asio::awaitable<std::expected<ControlResult<void>, runtime::TimedOut>> send_until(
      ControlMessage message, std::chrono::steady_clock::time_point deadline);
  /// Puts one input message on the reliable queue (used by send).
  ControlResult<void> enqueue_reliable(OutboundMessage outbound);
  /// (messages waiting in the high-priority channel, entries in the reliable queue).
  std::pair<std::uint64_t, std::uint64_t> queue_depths() const;
  /// Sends parked until the high-priority channel has room.
  std::size_t senders_waiting_for_room() const;

 private:
  asio::awaitable<std::expected<ControlResult<void>, runtime::TimedOut>> send_by(
      ControlMessage message, std::optional<std::chrono::steady_clock::time_point> deadline);

  std::shared_ptr<HighPriorityChannel> high_priority_;
  std::shared_ptr<ReliableInputQueue> reliable_;
  std::shared_ptr<transport::SessionMetrics> metrics_;
};

/// The per-session control endpoint, shared by the session record and its tasks.
class ControlChannel {
 public:
  /// Builds the queues and every member and starts the writer task on the runtime.
  /// `peer_device_id` is the authenticated device at the other end (empty in tests that play
  /// a channel without a session).
  static std::shared_ptr<ControlChannel> create(std::unique_ptr<ControlSendStream> send_stream,
                                                std::shared_ptr<transport::SessionMetrics> metrics,
                                                const ChannelContext& context,
                                                std::string peer_device_id = {});

  /// Stores the negotiated version once; "ERR_TRANSPORT_NEGOTIATION_DONE" the second time.
  ControlResult<void> set_negotiated(ProtocolVersion version);
  std::optional<ProtocolVersion> negotiated() const;
  /// Whether the negotiated capabilities hold `bit` (false before negotiation).
  bool has_capability(unsigned bit) const;
  /// The peer's platform from its runtime summary; Unset until then.
  protocol::RuntimePlatform peer_platform() const;
  void set_peer_platform(protocol::RuntimePlatform platform);
  /// The handoff command waiting for the pacer, taken out.
  std::optional<HandoffCommand> take_handoff_command();
  /// The edge and ratio of the peer's boundary report for the current epoch, once.
  std::optional<std::pair<protocol::EdgeDirection, double>> take_return_edge();
  /// Sends one FileOffer, or drops it while closing.
  asio::awaitable<ControlResult<void>> send_file_offer(std::string json);
  /// Sets controller_edge (0 none, 1..4 left, right, top, bottom) and wakes its watchers.
  void set_controller_edge(std::uint8_t edge);

  const std::shared_ptr<ControlSender> sender;
  /// What this side has sent the peer as held; guarded by input_state_lock.
  protocol::InputState input_state;
  runtime::AsyncMutex input_state_lock;
  runtime::Notify release_acked;
  runtime::Notify stop_pair_acked;
  runtime::Notify disconnect_acked;
  std::atomic<bool> closing{false};
  /// Set with `closing` when the pacer stopped remote control of this machine for a cause on
  /// the controller's side (its lease ran out, or the displays changed under a handoff): the
  /// session then ends as a failure the dialling side retries, not as a release.
  std::atomic<bool> pointer_stopped{false};
  /// Told of each ClipboardText the reader applies; set before the reader starts.
  std::function<void()> clipboard_text_received;
  std::atomic<bool> peer_revoked_trust{false};
  std::atomic<bool> peer_disconnected{false};
  /// Stamped by the inbound loop on every frame.
  Locked<std::chrono::steady_clock::time_point> last_received;
  const std::shared_ptr<transport::SessionMetrics> metrics;
  std::atomic<std::uint8_t> controller_edge{0};
  runtime::Notify controller_edge_changed;
  const std::shared_ptr<InputLease> lease;
  const std::shared_ptr<HandoffState> handoff;
  /// Held by a whole handoff begin, handoff cancel or renewal pass.
  runtime::AsyncMutex lease_ops;
  std::atomic<std::uint64_t> heartbeat_sequence{0};
  const ChannelContext context;
  /// The device this session authenticated: what its offers are counted by.
  const std::string peer_device_id;

  ControlChannel(std::shared_ptr<ControlSender> sender,
                 std::shared_ptr<transport::SessionMetrics> metrics, const ChannelContext& context,
                 std::string peer_device_id = {});

 private:
  Locked<std::optional<ProtocolVersion>> negotiated_;
  std::atomic<std::uint8_t> peer_platform_;
};

}  // namespace control
