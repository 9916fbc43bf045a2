#pragma once
// Control-stream frames: a 10-byte header ("MQC1", version 1, type, big-endian u32 length)
// and one of 26 message bodies. Pure functions over bytes; the stream reader is in
// frame_reader.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "protocol/edge_direction.hpp"
#include "protocol/input_event.hpp"
#include "protocol/runtime_kind.hpp"

namespace control {

inline constexpr std::size_t FRAME_HEADER_SIZE = 10;
inline constexpr std::uint32_t MAX_FRAME_PAYLOAD = 2 * 1024 * 1024;
inline constexpr std::uint32_t MAX_HANDOFF_POSITION = 1'000'000;  // millionths of the edge
inline constexpr std::size_t MAX_STATE_SYNC_KEYS = 256;
inline constexpr std::size_t MAX_STATE_SYNC_BUTTONS = 5;

/// The error of the control stream.
struct ControlError {
  enum class Kind : std::uint8_t { Transport, Protocol, Injection, Backpressure };
  Kind kind = Kind::Protocol;
  std::string text;  // empty for Backpressure

  static ControlError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static ControlError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static ControlError injection(std::string text) { return {Kind::Injection, std::move(text)}; }
  static ControlError backpressure() { return {Kind::Backpressure, {}}; }

  /// "ERR_TRANSPORT_CONTROL_TRANSPORT: …", "ERR_TRANSPORT_CONTROL_FRAME: …",
  /// "ERR_TRANSPORT_INJECTION: …" or "ERR_TRANSPORT_QUEUE_FULL".
  std::string display() const;
  /// "Transport(…)", "Protocol(…)", "Injection(…)" or "Backpressure".
  std::string debug() const;

  bool operator==(const ControlError&) const = default;
};

template <typename T>
using ControlResult = std::expected<T, ControlError>;

/// Major, minor and the capability bit set a peer speaks.
struct ProtocolVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint64_t capabilities = 0;
  bool operator==(const ProtocolVersion&) const = default;
};

/// What a peer says about itself during the handshake.
struct RuntimeSummary {
  protocol::RuntimePlatform platform = protocol::RuntimePlatform::Unset;
  protocol::RuntimeArchitecture architecture = protocol::RuntimeArchitecture::Unset;
  bool capture_ready = false;
  bool injection_ready = false;
  bool operator==(const RuntimeSummary&) const = default;
};

/// Which path an acknowledged input came by (wire values 1 and 2).
enum class AckChannel : std::uint8_t { ReliableInput = 1, PointerDatagram = 2 };

/// The kinds of control message; the comment on each is its type byte.
namespace kinds {

struct Hello {  // 1
  ProtocolVersion version;
  bool operator==(const Hello&) const = default;
};
struct HelloAck {  // 2
  ProtocolVersion version;
  bool operator==(const HelloAck&) const = default;
};
struct RuntimeSummary {  // 3
  control::RuntimeSummary summary;
  bool operator==(const RuntimeSummary&) const = default;
};
struct LegacyInput {  // 16 to 21, by payload kind and key encoding
  protocol::InputEvent event;
  bool operator==(const LegacyInput&) const = default;
};
struct Release {  // 32
  bool operator==(const Release&) const = default;
};
struct ReleaseAck {  // 33
  bool operator==(const ReleaseAck&) const = default;
};
struct InputApplied {  // 34
  AckChannel channel = AckChannel::ReliableInput;
  std::uint64_t sequence = 0;
  bool operator==(const InputApplied&) const = default;
};
struct LegacyPointerHandoff {  // 35
  std::optional<protocol::EdgeDirection> edge;
  bool operator==(const LegacyPointerHandoff&) const = default;
};
struct LegacyReturnEdge {  // 36
  protocol::EdgeDirection edge = protocol::EdgeDirection::Left;
  bool operator==(const LegacyReturnEdge&) const = default;
};
struct StopPair {  // 37
  bool operator==(const StopPair&) const = default;
};
struct StopPairAck {  // 38
  bool operator==(const StopPairAck&) const = default;
};
struct UserDisconnect {  // 39
  bool operator==(const UserDisconnect&) const = default;
};
struct UserDisconnectAck {  // 40
  bool operator==(const UserDisconnectAck&) const = default;
};
struct HandoffBegin {       // 41
  std::uint64_t epoch = 0;  // non-zero
  std::optional<protocol::EdgeDirection> edge;
  std::uint32_t position = 0;  // millionths, at most 1,000,000
  bool operator==(const HandoffBegin&) const = default;
};
struct HandoffCancel {  // 42
  std::uint64_t epoch = 0;
  bool operator==(const HandoffCancel&) const = default;
};
struct HandoffResult {  // 43
  std::uint64_t epoch = 0;
  bool begin = false;                // answers a HandoffBegin (true) or a HandoffCancel (false)
  std::optional<std::string> error;  // UTF-8, at most 65,535 bytes
  bool operator==(const HandoffResult&) const = default;
};
struct ReliableInput {  // 44
  std::uint64_t epoch = 0;
  protocol::InputEvent event;
  bool operator==(const ReliableInput&) const = default;
};
struct PointerBoundary {    // 45
  std::uint64_t epoch = 0;  // non-zero
  protocol::EdgeDirection edge = protocol::EdgeDirection::Left;
  std::uint32_t position = 0;  // millionths, at most 1,000,000
  bool operator==(const PointerBoundary&) const = default;
};
struct LeaseRenew {  // 46
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  bool operator==(const LeaseRenew&) const = default;
};
struct LeaseRenewAck {  // 47
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  bool granted = false;
  bool operator==(const LeaseRenewAck&) const = default;
};
struct Heartbeat {  // 48
  std::uint64_t sequence = 0;
  bool operator==(const Heartbeat&) const = default;
};
struct HeartbeatAck {  // 49
  std::uint64_t sequence = 0;
  bool operator==(const HeartbeatAck&) const = default;
};
struct ClipboardText {  // 64
  std::string text;
  bool operator==(const ClipboardText&) const = default;
};
struct FileOffer {  // 80: the compact JSON of one shared file record
  std::string json;
  bool operator==(const FileOffer&) const = default;
};
struct FileDelete {  // 81
  std::string file_id;
  bool operator==(const FileDelete&) const = default;
};
struct FileQuery {  // 82: any payload is accepted and ignored
  bool operator==(const FileQuery&) const = default;
};

}  // namespace kinds

/// One control-stream message.
struct ControlMessage {
  using Hello = kinds::Hello;
  using HelloAck = kinds::HelloAck;
  using RuntimeSummary = kinds::RuntimeSummary;
  using LegacyInput = kinds::LegacyInput;
  using Release = kinds::Release;
  using ReleaseAck = kinds::ReleaseAck;
  using InputApplied = kinds::InputApplied;
  using LegacyPointerHandoff = kinds::LegacyPointerHandoff;
  using LegacyReturnEdge = kinds::LegacyReturnEdge;
  using StopPair = kinds::StopPair;
  using StopPairAck = kinds::StopPairAck;
  using UserDisconnect = kinds::UserDisconnect;
  using UserDisconnectAck = kinds::UserDisconnectAck;
  using HandoffBegin = kinds::HandoffBegin;
  using HandoffCancel = kinds::HandoffCancel;
  using HandoffResult = kinds::HandoffResult;
  using ReliableInput = kinds::ReliableInput;
  using PointerBoundary = kinds::PointerBoundary;
  using LeaseRenew = kinds::LeaseRenew;
  using LeaseRenewAck = kinds::LeaseRenewAck;
  using Heartbeat = kinds::Heartbeat;
  using HeartbeatAck = kinds::HeartbeatAck;
  using ClipboardText = kinds::ClipboardText;
  using FileOffer = kinds::FileOffer;
  using FileDelete = kinds::FileDelete;
  using FileQuery = kinds::FileQuery;

  std::variant<Hello, HelloAck, RuntimeSummary, LegacyInput, Release, ReleaseAck, InputApplied,
               LegacyPointerHandoff, LegacyReturnEdge, StopPair, StopPairAck, UserDisconnect,
               UserDisconnectAck, HandoffBegin, HandoffCancel, HandoffResult, ReliableInput,
               PointerBoundary, LeaseRenew, LeaseRenewAck, Heartbeat, HeartbeatAck, ClipboardText,
               FileOffer, FileDelete, FileQuery>
      value;

  bool operator==(const ControlMessage&) const = default;
};

/// The type and announced length of a frame whose header passed its checks.
struct FrameHeader {
  std::uint8_t type = 0;
  std::uint32_t length = 0;
};

/// Checks magic, version and length, in that order, before any payload is read.
ControlResult<FrameHeader> decode_frame_header(std::span<const std::uint8_t, FRAME_HEADER_SIZE>);

/// The whole frame, header and payload in one buffer.
ControlResult<std::vector<std::uint8_t>> encode_frame(const ControlMessage& message);

/// The message of one frame's type byte and payload.
ControlResult<ControlMessage> decode_frame(std::uint8_t type,
                                           std::span<const std::uint8_t> payload);

/// The input type byte (16 to 21) and the input-event body of one event.
struct EncodedInput {
  std::uint8_t input_type = 0;
  std::vector<std::uint8_t> body;
};
ControlResult<EncodedInput> encode_input_event(const protocol::InputEvent& event);
/// Appends the body to `out` and returns the input type.
ControlResult<std::uint8_t> encode_input_event_into(const protocol::InputEvent& event,
                                                    std::vector<std::uint8_t>& out);

/// The inverse of encode_input_event, for input types 16 to 21.
ControlResult<protocol::InputEvent> decode_input_event(std::uint8_t input_type,
                                                       std::span<const std::uint8_t> body);

/// The 4-byte runtime-summary body.
ControlResult<RuntimeSummary> decode_runtime_summary(std::span<const std::uint8_t> payload);

/// A copy of the event with its keys in the session's encoding: HID usages when `use_hid`,
/// Windows scan codes otherwise.
ControlResult<protocol::InputEvent> normalize_input_event(const protocol::InputEvent& event,
                                                          bool use_hid);

}  // namespace control
