#pragma once
// The live parts of an authenticated session as the session table sees them, and the calls the
// table makes into neighbouring services. Both are interfaces so that the table does not depend
// on the QUIC layer, the control channel or the services above the transport.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/edge_direction.hpp"
#include "transport/control/codec.hpp"
#include "transport/metrics/metrics.hpp"

namespace control {
class ControlChannel;
}
namespace pointer {
class PointerSender;
}

namespace transport {

/// The QUIC connection of a session.
class LiveConnection {
 public:
  virtual ~LiveConnection() = default;
  /// Sends an application close with this code and reason; returns at once.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  /// The connection's current RTT estimate.
  virtual std::chrono::nanoseconds rtt() const = 0;
};

/// Depths of the two control send queues.
struct QueueDepths {
  std::uint64_t high_priority = 0;
  std::uint64_t reliable_input = 0;
};

/// The session's control channel as the session table and the service operations see it.
class LiveControl {
 public:
  virtual ~LiveControl() = default;
  virtual QueueDepths queue_depths() const = 0;
  /// The edge through which the peer currently controls this machine, if any.
  virtual std::optional<protocol::EdgeDirection> controller_edge() const = 0;
  /// The protocol negotiated by the control handshake, once there is one.
  virtual std::optional<control::ProtocolVersion> protocol() const { return std::nullopt; }
  /// The channel itself; none for a session without one.
  virtual std::shared_ptr<control::ControlChannel> channel() const { return nullptr; }

  /// Set once this side sent, or the peer sent, a disconnect, stop-pair or release notice;
  /// never cleared. A released channel carries no file message and accepts no handoff.
  virtual bool released() const { return released_.load(); }
  virtual void set_released() { released_.store(true); }
  /// Set by the reader when the peer announced that it stopped trusting this device.
  virtual bool peer_revoked_trust() const { return false; }
  /// Set by the reader when the peer's user disconnected.
  virtual bool peer_disconnected() const { return false; }

 private:
  std::atomic<bool> released_{false};
};

/// The session's pointer datagram sender.
class LivePointer {
 public:
  virtual ~LivePointer() = default;
  /// True while accumulated motion waits to be sent.
  virtual bool has_pending_motion() const = 0;
  /// Drops accumulated motion and stops sending (lease epoch 0).
  virtual void stop() {}
  /// Drops accumulated motion and sends under this lease epoch from now on.
  virtual void start(std::uint64_t epoch) { (void)epoch; }
  /// Adds motion for the next datagram under the sender's own lease token; the error is the
  /// pointer error's text. A sender that holds no lease token refuses.
  virtual std::expected<void, std::string> accumulate(std::int32_t dx, std::int32_t dy) {
    (void)dx;
    (void)dy;
    return std::unexpected(
        std::string("ERR_TRANSPORT_DATAGRAM_INVALID: ERR_TRANSPORT_POINTER_LEASE_EXPIRED"));
  }
  /// The datagram sender itself; none for a session without one.
  virtual std::shared_ptr<pointer::PointerSender> sender() const { return nullptr; }
};

/// The live objects of an authenticated session. Dropping it drops these references; the
/// connection is closed only where an operation says so.
struct ActiveSession {
  std::shared_ptr<LiveConnection> connection;
  std::shared_ptr<LiveControl> control;
  std::shared_ptr<LivePointer> pointer;
  std::shared_ptr<SessionMetrics> metrics;
};

/// What the session table asks of the clipboard, file transfer and pairing services.
class SessionHooks {
 public:
  virtual ~SessionHooks() = default;
  /// Forget what the clipboard sync last sent, so the current text goes to the new peer.
  virtual void reset_clipboard_sync() = 0;
  /// Start the file-transfer service's exchange of file lists over this control channel.
  virtual void start_peer_file_sync(const std::shared_ptr<LiveControl>& control) = 0;
  /// Start the transport's own file-list exchange with the newly authenticated peer.
  virtual void sync_files_with_peer(const std::shared_ptr<LiveControl>& control) = 0;
  /// Mark the device's open pairing sessions as paired.
  virtual void mark_paired_by_device_id(std::string_view device_id) = 0;
  /// Remove the device from the trusted store; the error is the pairing error's display text.
  virtual std::expected<void, std::string> delete_trusted(std::string_view device_id) = 0;
};

}  // namespace transport
