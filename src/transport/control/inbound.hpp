#pragma once
// The one reader of a session's control stream: answers the peer's requests, completes the
// local waiters of its answers and applies reliable input under the lease.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "protocol/edge_direction.hpp"
#include "transport/control/channel.hpp"
#include "transport/control/codec.hpp"
#include "transport/control/streams.hpp"

namespace control {

/// The negotiated capabilities the inbound loop looks at.
struct InboundCapabilities {
  bool input_applied_ack = false;
  bool trust_revocation = false;
  bool input_lease = false;
  /// From the channel's negotiated version; all false before negotiation.
  static InboundCapabilities of(const ControlChannel& channel);
};

/// The fatal refusal text for a received message, decided by its kind alone; none when the
/// message is handled. `released`: the peer ended control with Release, StopPair or
/// UserDisconnect earlier in this session.
std::optional<std::string> inbound_refusal(const ControlMessage& message,
                                           const InboundCapabilities& caps, bool released);

/// The session's inbound future: pins the lease's controller platform to the peer's, runs the
/// loop, and gives back any input the session holds however it ends (also when the future is
/// destroyed unfinished).
asio::awaitable<ControlResult<void>> run_control_session(std::unique_ptr<ControlRecvStream> recv,
                                                         std::shared_ptr<ControlChannel> channel);

/// The loop: one frame read, handled and answered at a time.
asio::awaitable<ControlResult<void>> handle_control_frames(ControlRecvStream& recv,
                                                           std::shared_ptr<ControlChannel> channel,
                                                           InboundCapabilities caps);

/// Whose turn it is to answer a session's file queries: one answering task at a time, off the
/// loop, and no query left without a listing taken after it. `Flag` is std::atomic<bool>
/// (tests step through its operations).
template <class Flag = std::atomic<bool>>
class AnswerTurns {
 public:
  /// A query arrived; true when the caller starts the answering task.
  bool query() {
    pending_.store(true);
    return !running_.exchange(true);
  }
  /// The answering task asks whether to list and answer (once more); false: it ends.
  bool next() {
    for (;;) {
      if (pending_.exchange(false)) return true;
      running_.store(false);
      // A query that came after the look above found the task running and left its answer
      // to it: answer it here, unless a task of its own does.
      if (!pending_.load() || running_.exchange(true)) return false;
    }
  }

 private:
  Flag running_{false};
  Flag pending_{false};  // a query no listing followed yet
};

/// Hands one command to the pacer thread and waits up to 1 s for its answer.
asio::awaitable<ControlResult<void>> wait_pacer_handoff(ControlChannel& channel,
                                                        HandoffCommand::Kind kind,
                                                        std::optional<protocol::EdgeDirection> edge,
                                                        double ratio, std::uint64_t epoch);

}  // namespace control
