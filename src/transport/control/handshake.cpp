#include "transport/control/handshake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "protocol/injector.hpp"
#include "transport/control/frame_reader.hpp"

namespace control {
namespace {

constexpr const char* MISSING_CAPABILITIES = "远端缺少当前版本所需的传输能力";

bool has_bit(const ProtocolVersion& v, unsigned bit) { return (v.capabilities >> bit & 1u) != 0; }

// Sends ours and reads theirs (initiator) or the other way round (responder).
asio::awaitable<ControlResult<RuntimeSummary>> read_peer_summary(ControlRecvStream& recv) {
  auto frame = co_await read_control_frame(recv);
  if (!frame) co_return std::unexpected(frame.error());
  const auto* summary = std::get_if<ControlMessage::RuntimeSummary>(&frame->value);
  if (!summary) {
    co_return std::unexpected(ControlError::protocol("ERR_TRANSPORT_REMOTE_RUNTIME_MISSING"));
  }
  co_return summary->summary;
}

asio::awaitable<ControlResult<void>> send_local_summary(ControlChannel& channel,
                                                        const RuntimeSummary& local) {
  ControlMessage summary{ControlMessage::RuntimeSummary{local}};
  co_return co_await channel.sender->send(std::move(summary));
}

ProtocolVersion offered_version(const ChannelContext& context) {
  ProtocolVersion local = LOCAL_PROTOCOL_VERSION;
  local.capabilities &= context.offered_capabilities;
  return local;
}

}  // namespace

RuntimeSummary local_runtime_summary() {
  return RuntimeSummary{protocol::RuntimePlatform::Macos, protocol::RuntimeArchitecture::X86_64,
                        protocol::capture_ready(), protocol::injection_ready()};
}

ControlResult<void> validate_negotiated_protocol(ProtocolVersion local,
                                                 ProtocolVersion negotiated) {
  const bool invalid = negotiated.major != 1 || local.major != 1 ||
                       negotiated.minor > LOCAL_PROTOCOL_VERSION.minor ||
                       negotiated.minor > local.minor ||
                       (negotiated.capabilities & ~(local.capabilities & KNOWN_CAPABILITIES)) != 0;
  if (invalid) return std::unexpected(ControlError::protocol("ERR_TRANSPORT_NEGOTIATION_INVALID"));
  if ((negotiated.capabilities & REQUIRED_CAPABILITIES) != REQUIRED_CAPABILITIES) {
    return std::unexpected(ControlError::protocol(MISSING_CAPABILITIES));
  }
  return {};
}

asio::awaitable<ControlResult<HandshakeResult>> handshake_initiator(
    ControlConnection& connection, std::shared_ptr<transport::SessionMetrics> metrics,
    const ChannelContext& context, std::string peer_device_id) {
  const RuntimeSummary local_summary = local_runtime_summary();
  const ProtocolVersion local = offered_version(context);
  auto streams = co_await connection.open_control_stream();
  if (!streams) co_return std::unexpected(ControlError::transport(streams.error()));
  HandshakeResult result;
  result.recv = std::move(streams->recv);
  result.channel = ControlChannel::create(std::move(streams->send), std::move(metrics), context,
                                          std::move(peer_device_id));
  auto& channel = *result.channel;

  ControlMessage hello{ControlMessage::Hello{local}};
  if (auto sent = co_await channel.sender->send(std::move(hello)); !sent) {
    co_return std::unexpected(sent.error());
  }
  auto frame = co_await read_control_frame(*result.recv);
  if (!frame) co_return std::unexpected(frame.error());
  const auto* ack = std::get_if<ControlMessage::HelloAck>(&frame->value);
  if (!ack) co_return std::unexpected(ControlError::protocol("ERR_TRANSPORT_HELLO_ACK_MISSING"));
  if (auto valid = validate_negotiated_protocol(local, ack->version); !valid) {
    co_return std::unexpected(valid.error());
  }
  if (auto set = channel.set_negotiated(ack->version); !set) co_return std::unexpected(set.error());
  result.negotiated = ack->version;

  if (has_bit(result.negotiated, cap::PEER_RUNTIME_SUMMARY)) {
    if (auto sent = co_await send_local_summary(channel, local_summary); !sent) {
      co_return std::unexpected(sent.error());
    }
    auto peer = co_await read_peer_summary(*result.recv);
    if (!peer) co_return std::unexpected(peer.error());
    channel.set_peer_platform(peer->platform);
    result.peer_summary = *peer;
  }
  co_return result;
}

asio::awaitable<ControlResult<HandshakeResult>> handshake_responder(
    ControlConnection& connection, std::shared_ptr<transport::SessionMetrics> metrics,
    const ChannelContext& context, std::string peer_device_id) {
  const RuntimeSummary local_summary = local_runtime_summary();
  auto streams = co_await connection.accept_control_stream();
  if (!streams) co_return std::unexpected(ControlError::transport(streams.error()));
  HandshakeResult result;
  result.recv = std::move(streams->recv);

  auto frame = co_await read_control_frame(*result.recv);
  if (!frame) co_return std::unexpected(frame.error());
  const auto* hello = std::get_if<ControlMessage::Hello>(&frame->value);
  if (!hello) co_return std::unexpected(ControlError::protocol("ERR_TRANSPORT_HELLO_MISSING"));
  const ProtocolVersion offered = hello->version;
  if (offered.major != 1) {
    co_return std::unexpected(ControlError::protocol(
        fmt::format("协议 major 不兼容：本机 {}，远端 {}", 1, offered.major)));
  }
  if ((offered.capabilities & REQUIRED_CAPABILITIES) != REQUIRED_CAPABILITIES) {
    co_return std::unexpected(ControlError::protocol(MISSING_CAPABILITIES));
  }
  result.negotiated = ProtocolVersion{1, std::min(offered.minor, LOCAL_PROTOCOL_VERSION.minor),
                                      offered.capabilities & offered_version(context).capabilities};

  result.channel = ControlChannel::create(std::move(streams->send), std::move(metrics), context,
                                          std::move(peer_device_id));
  auto& channel = *result.channel;
  if (auto set = channel.set_negotiated(result.negotiated); !set) {
    co_return std::unexpected(set.error());
  }
  ControlMessage ack{ControlMessage::HelloAck{result.negotiated}};
  if (auto sent = co_await channel.sender->send(std::move(ack)); !sent) {
    co_return std::unexpected(sent.error());
  }
  if (has_bit(result.negotiated, cap::PEER_RUNTIME_SUMMARY)) {
    auto peer = co_await read_peer_summary(*result.recv);
    if (!peer) co_return std::unexpected(peer.error());
    if (auto sent = co_await send_local_summary(channel, local_summary); !sent) {
      co_return std::unexpected(sent.error());
    }
    channel.set_peer_platform(peer->platform);
    result.peer_summary = *peer;
  }
  co_return result;
}

}  // namespace control
