// Control frames: the 10-byte envelope, the error texts of the control stream and the message
// bodies of every type; input-event bodies are in input_codec.cpp, the runtime summary in
// runtime_summary_codec.cpp.
#include "transport/control/codec.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "transport/control/codec_bytes.hpp"
#include "util/utf8.hpp"
#include "util/wire.hpp"

namespace control {
namespace {

using namespace codec_bytes;
using protocol::EdgeDirection;

constexpr std::uint8_t MAGIC[4] = {'M', 'Q', 'C', '1'};
constexpr std::uint8_t VERSION = 1;

std::unexpected<ControlError> bad_type(std::uint8_t type) {
  return fail(fmt::format("未知控制帧类型 {}", type));
}
std::unexpected<ControlError> bad_position() { return fail("交接位置或代次无效"); }
std::unexpected<ControlError> bad_edge() { return fail("指针边缘编码无效"); }

std::uint8_t edge_byte(std::optional<EdgeDirection> edge) {
  return edge ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*edge) + 1) : 0;
}

ControlResult<std::optional<EdgeDirection>> read_edge(std::uint8_t byte, bool required) {
  if (byte > 4 || (required && byte == 0)) return bad_edge();
  if (byte == 0) return std::optional<EdgeDirection>{};
  return std::optional<EdgeDirection>{static_cast<EdgeDirection>(byte - 1)};
}

void put_version(std::vector<std::uint8_t>& out, const ProtocolVersion& v) {
  put_u16(out, v.major);
  put_u16(out, v.minor);
  put_u64(out, v.capabilities);
}

ProtocolVersion get_version(Bytes b) { return {get_u16(b, 0), get_u16(b, 2), get_u64(b, 4)}; }

// Appends the payload of `message` to `out`; returns the frame's type byte.
ControlResult<std::uint8_t> encode_payload(const ControlMessage& message,
                                           std::vector<std::uint8_t>& out) {
  using M = ControlMessage;
  struct Visitor {
    std::vector<std::uint8_t>& out;

    ControlResult<std::uint8_t> operator()(const M::Hello& m) {
      put_version(out, m.version);
      return 1;
    }
    ControlResult<std::uint8_t> operator()(const M::HelloAck& m) {
      put_version(out, m.version);
      return 2;
    }
    ControlResult<std::uint8_t> operator()(const M::RuntimeSummary& m) {
      if (auto put = put_runtime_summary(out, m.summary); !put) return std::unexpected(put.error());
      return 3;
    }
    ControlResult<std::uint8_t> operator()(const M::LegacyInput& m) {
      return encode_input_event_into(m.event, out);
    }
    ControlResult<std::uint8_t> operator()(const M::Release&) { return 32; }
    ControlResult<std::uint8_t> operator()(const M::ReleaseAck&) { return 33; }
    ControlResult<std::uint8_t> operator()(const M::InputApplied& m) {
      put_u8(out, static_cast<std::uint8_t>(m.channel));
      put_u64(out, m.sequence);
      return 34;
    }
    ControlResult<std::uint8_t> operator()(const M::LegacyPointerHandoff& m) {
      put_u8(out, edge_byte(m.edge));
      return 35;
    }
    ControlResult<std::uint8_t> operator()(const M::LegacyReturnEdge& m) {
      put_u8(out, edge_byte(m.edge));
      return 36;
    }
    ControlResult<std::uint8_t> operator()(const M::StopPair&) { return 37; }
    ControlResult<std::uint8_t> operator()(const M::StopPairAck&) { return 38; }
    ControlResult<std::uint8_t> operator()(const M::UserDisconnect&) { return 39; }
    ControlResult<std::uint8_t> operator()(const M::UserDisconnectAck&) { return 40; }
    ControlResult<std::uint8_t> operator()(const M::HandoffBegin& m) {
      // The peer refuses these, so they are never sent.
      if (m.epoch == 0 || m.position > MAX_HANDOFF_POSITION) return bad_position();
      put_u64(out, m.epoch);
      put_u8(out, edge_byte(m.edge));
      put_u32(out, m.position);
      return 41;
    }
    ControlResult<std::uint8_t> operator()(const M::HandoffCancel& m) {
      put_u64(out, m.epoch);
      return 42;
    }
    ControlResult<std::uint8_t> operator()(const M::HandoffResult& m) {
      if (m.error) {
        // A 16-bit length must not wrap around into a shorter, different text.
        if (m.error->size() > 0xFFFF) return bad_type(43);
        if (!util::is_valid_utf8(*m.error)) return fail("交接错误消息无效");
      }
      put_u64(out, m.epoch);
      put_u8(out, m.begin ? 1 : 0);
      put_u8(out, m.error ? 1 : 0);
      put_u16(out, m.error ? static_cast<std::uint16_t>(m.error->size()) : 0);
      if (m.error) put_text(out, *m.error);
      return 43;
    }
    ControlResult<std::uint8_t> operator()(const M::ReliableInput& m) {
      put_u64(out, m.epoch);
      const std::size_t type_at = out.size();
      put_u8(out, 0);
      auto type = encode_input_event_into(m.event, out);
      if (!type) return std::unexpected(type.error());
      out[type_at] = *type;
      return 44;
    }
    ControlResult<std::uint8_t> operator()(const M::PointerBoundary& m) {
      if (m.epoch == 0 || m.position > MAX_HANDOFF_POSITION) return bad_position();
      put_u64(out, m.epoch);
      put_u8(out, edge_byte(m.edge));
      put_u32(out, m.position);
      return 45;
    }
    ControlResult<std::uint8_t> operator()(const M::LeaseRenew& m) {
      put_u64(out, m.epoch);
      put_u64(out, m.sequence);
      return 46;
    }
    ControlResult<std::uint8_t> operator()(const M::LeaseRenewAck& m) {
      put_u64(out, m.epoch);
      put_u64(out, m.sequence);
      put_u8(out, m.granted ? 1 : 0);
      return 47;
    }
    ControlResult<std::uint8_t> operator()(const M::Heartbeat& m) {
      put_u64(out, m.sequence);
      return 48;
    }
    ControlResult<std::uint8_t> operator()(const M::HeartbeatAck& m) {
      put_u64(out, m.sequence);
      return 49;
    }
    ControlResult<std::uint8_t> operator()(const M::ClipboardText& m) {
      if (!util::is_valid_utf8(m.text)) return fail("剪贴板内容不是有效 UTF-8 文本");
      put_text(out, m.text);
      return 64;
    }
    ControlResult<std::uint8_t> operator()(const M::FileOffer& m) {
      if (!util::is_valid_utf8(m.json)) return fail("FileOffer 不是有效 UTF-8");
      put_text(out, m.json);
      return 80;
    }
    ControlResult<std::uint8_t> operator()(const M::FileDelete& m) {
      if (!util::is_valid_utf8(m.file_id)) return fail("FileDelete 不是有效 UTF-8");
      put_text(out, m.file_id);
      return 81;
    }
    ControlResult<std::uint8_t> operator()(const M::FileQuery&) { return 82; }
  };
  return std::visit(Visitor{out}, message.value);
}

// Payload bytes to reserve, so that a text frame is built without growing its buffer.
std::size_t payload_size_hint(const ControlMessage& message) {
  using M = ControlMessage;
  if (const auto* m = std::get_if<M::ClipboardText>(&message.value)) return m->text.size();
  if (const auto* m = std::get_if<M::FileOffer>(&message.value)) return m->json.size();
  if (const auto* m = std::get_if<M::FileDelete>(&message.value)) return m->file_id.size();
  if (const auto* m = std::get_if<M::HandoffResult>(&message.value)) {
    return 12 + (m->error ? m->error->size() : 0);
  }
  return 64;
}

ControlResult<std::string> utf8_payload(Bytes payload, const char* error) {
  std::string text(payload.begin(), payload.end());
  if (!util::is_valid_utf8(text)) return fail(error);
  return text;
}

}  // namespace

std::string ControlError::display() const {
  switch (kind) {
    case Kind::Transport:
      return "ERR_TRANSPORT_CONTROL_TRANSPORT: " + text;
    case Kind::Protocol:
      return "ERR_TRANSPORT_CONTROL_FRAME: " + text;
    case Kind::Injection:
      return "ERR_TRANSPORT_INJECTION: " + text;
    case Kind::Backpressure:
      break;
  }
  return "ERR_TRANSPORT_QUEUE_FULL";
}

std::string ControlError::debug() const {
  switch (kind) {
    case Kind::Transport:
      return "Transport(" + text + ")";
    case Kind::Protocol:
      return "Protocol(" + text + ")";
    case Kind::Injection:
      return "Injection(" + text + ")";
    case Kind::Backpressure:
      break;
  }
  return "Backpressure";
}

ControlResult<FrameHeader> decode_frame_header(
    std::span<const std::uint8_t, FRAME_HEADER_SIZE> header) {
  if (!std::equal(header.begin(), header.begin() + 4, MAGIC)) return fail("控制帧魔数无效");
  if (header[4] != VERSION) return fail(fmt::format("不支持的控制帧版本 {}", header[4]));
  auto length = util::read_length_prefix(header.subspan<6, 4>(), 0, MAX_FRAME_PAYLOAD);
  if (!length) return fail("控制帧超过大小限制");
  return FrameHeader{header[5], *length};
}

ControlResult<std::vector<std::uint8_t>> encode_frame(const ControlMessage& message) {
  std::vector<std::uint8_t> frame(FRAME_HEADER_SIZE);
  frame.reserve(FRAME_HEADER_SIZE + payload_size_hint(message));
  std::copy(MAGIC, MAGIC + 4, frame.begin());
  frame[4] = VERSION;
  auto type = encode_payload(message, frame);
  if (!type) return std::unexpected(type.error());
  const std::size_t length = frame.size() - FRAME_HEADER_SIZE;
  if (length > MAX_FRAME_PAYLOAD) return fail("控制帧超过大小限制");
  frame[5] = *type;
  util::write_be_u32(std::span<std::uint8_t>(frame).subspan<6, 4>(),
                     static_cast<std::uint32_t>(length));
  return frame;
}

ControlResult<ControlMessage> decode_frame(std::uint8_t type, Bytes payload) {
  using M = ControlMessage;
  const std::size_t n = payload.size();
  switch (type) {
    case 1:
    case 2: {
      if (n != 12) return bad_length();
      if (type == 1) return M{M::Hello{get_version(payload)}};
      return M{M::HelloAck{get_version(payload)}};
    }
    case 3: {
      if (n != 4) return bad_length();
      auto summary = decode_runtime_summary(payload);
      if (!summary) return std::unexpected(summary.error());
      return M{M::RuntimeSummary{*summary}};
    }
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: {
      auto event = decode_input_event(type, payload);
      if (!event) return std::unexpected(event.error());
      return M{M::LegacyInput{std::move(*event)}};
    }
    case 32:
    case 33:
    case 37:
    case 38:
    case 39:
    case 40: {
      if (n != 0) return bad_length();
      switch (type) {
        case 32:
          return M{M::Release{}};
        case 33:
          return M{M::ReleaseAck{}};
        case 37:
          return M{M::StopPair{}};
        case 38:
          return M{M::StopPairAck{}};
        case 39:
          return M{M::UserDisconnect{}};
        default:
          return M{M::UserDisconnectAck{}};
      }
    }
    case 34: {
      if (n != 9) return bad_length();
      if (payload[0] != 1 && payload[0] != 2) return fail("输入注入确认通道无效");
      return M{M::InputApplied{static_cast<AckChannel>(payload[0]), get_u64(payload, 1)}};
    }
    case 35:
    case 36: {
      if (n != 1) return bad_length();
      auto edge = read_edge(payload[0], type == 36);
      if (!edge) return std::unexpected(edge.error());
      if (type == 35) return M{M::LegacyPointerHandoff{*edge}};
      return M{M::LegacyReturnEdge{**edge}};
    }
    case 41:
    case 45: {
      if (n != 13) return bad_type(type);
      const std::uint64_t epoch = get_u64(payload, 0);
      const std::uint32_t position = get_u32(payload, 9);
      if (epoch == 0 || position > MAX_HANDOFF_POSITION) return bad_position();
      auto edge = read_edge(payload[8], type == 45);
      if (!edge) return std::unexpected(edge.error());
      if (type == 41) return M{M::HandoffBegin{epoch, *edge, position}};
      return M{M::PointerBoundary{epoch, **edge, position}};
    }
    case 42: {
      if (n != 8) return bad_type(type);
      return M{M::HandoffCancel{get_u64(payload, 0)}};
    }
    case 43: {
      if (n < 12 || payload[8] > 1 || payload[9] > 1 || n != 12u + get_u16(payload, 10)) {
        return bad_type(type);
      }
      M::HandoffResult result{get_u64(payload, 0), payload[8] == 1, std::nullopt};
      if (payload[9] == 1) {
        auto text = utf8_payload(payload.subspan(12), "交接错误消息无效");
        if (!text) return std::unexpected(text.error());
        result.error = std::move(*text);
      } else if (n != 12) {
        return fail("交接确认长度无效");
      }
      return M{std::move(result)};
    }
    case 44: {
      if (n < 10 || payload[8] < 16 || payload[8] > 21) return bad_type(type);
      auto event = decode_input_event(payload[8], payload.subspan(9));
      if (!event) return std::unexpected(event.error());
      return M{M::ReliableInput{get_u64(payload, 0), std::move(*event)}};
    }
    case 46: {
      if (n != 16) return bad_type(type);
      return M{M::LeaseRenew{get_u64(payload, 0), get_u64(payload, 8)}};
    }
    case 47: {
      if (n != 17 || payload[16] > 1) return bad_type(type);
      return M{M::LeaseRenewAck{get_u64(payload, 0), get_u64(payload, 8), payload[16] == 1}};
    }
    case 48:
    case 49: {
      if (n != 8) return bad_length();
      if (type == 48) return M{M::Heartbeat{get_u64(payload, 0)}};
      return M{M::HeartbeatAck{get_u64(payload, 0)}};
    }
    case 64: {
      auto text = utf8_payload(payload, "剪贴板内容不是有效 UTF-8 文本");
      if (!text) return std::unexpected(text.error());
      return M{M::ClipboardText{std::move(*text)}};
    }
    case 80: {
      auto text = utf8_payload(payload, "FileOffer 不是有效 UTF-8");
      if (!text) return std::unexpected(text.error());
      return M{M::FileOffer{std::move(*text)}};
    }
    case 81: {
      auto text = utf8_payload(payload, "FileDelete 不是有效 UTF-8");
      if (!text) return std::unexpected(text.error());
      return M{M::FileDelete{std::move(*text)}};
    }
    case 82:
      return M{M::FileQuery{}};
    default:
      return bad_type(type);
  }
}

}  // namespace control
