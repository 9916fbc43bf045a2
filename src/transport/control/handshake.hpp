#pragma once
// The control-stream handshake: one protocol version and capability set per session, and the
// two machines' runtime summaries when both support them.

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "transport/control/channel.hpp"
#include "transport/control/codec.hpp"
#include "transport/control/streams.hpp"
#include "transport/metrics/metrics.hpp"

namespace control {

/// Capability bits of ProtocolVersion::capabilities.
namespace cap {
inline constexpr unsigned RELIABLE_INPUT = 0;
inline constexpr unsigned POINTER_DATAGRAM = 1;
inline constexpr unsigned HEARTBEAT = 2;
inline constexpr unsigned PHYSICAL_HID_KEYS = 3;
inline constexpr unsigned PEER_RUNTIME_SUMMARY = 4;
inline constexpr unsigned INPUT_APPLIED_ACK = 5;
inline constexpr unsigned POINTER_EDGE_HANDOFF = 6;
inline constexpr unsigned TRUST_REVOCATION = 7;
inline constexpr unsigned INPUT_LEASE = 8;
}  // namespace cap

/// The nine capabilities this version knows.
inline constexpr std::uint64_t KNOWN_CAPABILITIES = 0x1ff;
/// Reliable input, pointer datagrams and heartbeats: a peer without them is refused.
inline constexpr std::uint64_t REQUIRED_CAPABILITIES = 0x7;
/// What this program speaks.
inline constexpr ProtocolVersion LOCAL_PROTOCOL_VERSION{1, 6, KNOWN_CAPABILITIES};

/// What the handshake produces.
struct HandshakeResult {
  std::shared_ptr<ControlChannel> channel;
  std::unique_ptr<ControlRecvStream> recv;
  ProtocolVersion negotiated;
  std::optional<RuntimeSummary> peer_summary;  // none when not negotiated
};

/// This machine's summary now: macos, x86_64 and the two readiness flags.
RuntimeSummary local_runtime_summary();

/// The opening side: opens the stream, sends Hello, checks the HelloAck. The channel is made
/// for the authenticated device `peer_device_id` (see ControlChannel::create).
asio::awaitable<ControlResult<HandshakeResult>> handshake_initiator(
    ControlConnection& connection, std::shared_ptr<transport::SessionMetrics> metrics,
    const ChannelContext& context, std::string peer_device_id = {});
/// The accepting side: accepts the stream, negotiates from the Hello, answers HelloAck.
asio::awaitable<ControlResult<HandshakeResult>> handshake_responder(
    ControlConnection& connection, std::shared_ptr<transport::SessionMetrics> metrics,
    const ChannelContext& context, std::string peer_device_id = {});

/// The initiator's check of the responder's choice against what it offered.
ControlResult<void> validate_negotiated_protocol(ProtocolVersion local, ProtocolVersion negotiated);

}  // namespace control
