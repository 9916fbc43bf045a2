#include "transport/control/codec.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"
#include "util/wire.hpp"

namespace control {
namespace {

using protocol::EdgeDirection;
using protocol::InputEvent;
using protocol::InputPayload;
using protocol::KeyboardKey;
using protocol::RuntimeArchitecture;
using protocol::RuntimePlatform;
using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t MAGIC[4] = {'M', 'Q', 'C', '1'};
constexpr std::uint8_t VERSION = 1;

constexpr std::uint8_t INPUT_KEY_SCAN = 16;
constexpr std::uint8_t INPUT_BUTTON = 17;
constexpr std::uint8_t INPUT_WHEEL = 18;
constexpr std::uint8_t INPUT_SYNC_SCAN = 19;
constexpr std::uint8_t INPUT_KEY_HID = 20;
constexpr std::uint8_t INPUT_SYNC_HID = 21;

std::unexpected<ControlError> fail(std::string text) {
  return std::unexpected(ControlError::protocol(std::move(text)));
}
std::unexpected<ControlError> bad_length() { return fail("控制帧负载长度无效"); }
std::unexpected<ControlError> bad_type(std::uint8_t type) {
  return fail(fmt::format("未知控制帧类型 {}", type));
}
std::unexpected<ControlError> truncated() { return fail("控制帧负载被截断"); }
std::unexpected<ControlError> bad_hid() { return fail("HID 物理键编码无效"); }
std::unexpected<ControlError> bad_position() { return fail("交接位置或代次无效"); }
std::unexpected<ControlError> bad_edge() { return fail("指针边缘编码无效"); }

void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_text(std::vector<std::uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}

std::uint16_t get_u16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t get_u32(Bytes b, std::size_t at) {
  return util::read_be_u32(b.subspan(at).first<4>());
}
std::uint64_t get_u64(Bytes b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

// A read cursor over an input-event body; running out of bytes is "truncated".
class Cursor {
 public:
  explicit Cursor(Bytes bytes) : bytes_(bytes) {}
  ControlResult<std::uint8_t> u8() {
    if (remaining() < 1) return truncated();
    return bytes_[pos_++];
  }
  ControlResult<std::uint16_t> u16() {
    if (remaining() < 2) return truncated();
    auto v = get_u16(bytes_, pos_);
    pos_ += 2;
    return v;
  }
  ControlResult<std::uint64_t> u64() {
    if (remaining() < 8) return truncated();
    auto v = get_u64(bytes_, pos_);
    pos_ += 8;
    return v;
  }
  ControlResult<bool> flag() {
    auto v = u8();
    if (!v) return std::unexpected(v.error());
    if (*v > 1) return fail("布尔字段编码无效");
    return *v == 1;
  }
  ControlResult<protocol::PointerButton> button() {
    auto v = u8();
    if (!v) return std::unexpected(v.error());
    if (*v >= protocol::POINTER_BUTTON_COUNT) return fail("鼠标按钮编码无效");
    return static_cast<protocol::PointerButton>(*v);
  }
  ControlResult<KeyboardKey> hid_key() {
    auto page = u16();
    if (!page) return std::unexpected(page.error());
    auto usage = u16();
    if (!usage) return std::unexpected(usage.error());
    protocol::HidKey key{*page, *usage};
    if (!protocol::is_wire_hid(key)) return bad_hid();
    return KeyboardKey{key};
  }
  ControlResult<KeyboardKey> scan_key() {
    auto code = u16();
    if (!code) return std::unexpected(code.error());
    auto extended = flag();
    if (!extended) return std::unexpected(extended.error());
    return KeyboardKey::windows_scan(*code, *extended);
  }
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

std::uint8_t edge_byte(std::optional<EdgeDirection> edge) {
  return edge ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*edge) + 1) : 0;
}

ControlResult<std::optional<EdgeDirection>> read_edge(std::uint8_t byte, bool required) {
  if (byte > 4 || (required && byte == 0)) return bad_edge();
  if (byte == 0) return std::optional<EdgeDirection>{};
  return std::optional<EdgeDirection>{static_cast<EdgeDirection>(byte - 1)};
}

std::uint8_t lock_byte(const std::optional<protocol::LockState>& locks) {
  if (!locks) return 0;
  return static_cast<std::uint8_t>(0x80 | (locks->caps_lock ? 1 : 0) | (locks->num_lock ? 2 : 0) |
                                   (locks->scroll_lock ? 4 : 0));
}

std::optional<protocol::LockState> read_lock_byte(std::uint8_t byte) {
  if (byte < 0x80) return std::nullopt;
  return protocol::LockState{(byte & 1) != 0, (byte & 2) != 0, (byte & 4) != 0};
}

ControlResult<std::uint8_t> platform_code(RuntimePlatform platform) {
  switch (platform) {
    case RuntimePlatform::Windows:
      return 1;
    case RuntimePlatform::Macos:
      return 2;
    case RuntimePlatform::Linux:
      return 3;
    case RuntimePlatform::Other:
      return 255;
    case RuntimePlatform::Unset:
      break;
  }
  return fail("对端平台编码无效");
}

ControlResult<std::uint8_t> architecture_code(RuntimeArchitecture architecture) {
  switch (architecture) {
    case RuntimeArchitecture::X86_64:
      return 1;
    case RuntimeArchitecture::Aarch64:
      return 2;
    case RuntimeArchitecture::X86:
      return 3;
    case RuntimeArchitecture::Arm:
      return 4;
    case RuntimeArchitecture::Other:
      return 255;
    case RuntimeArchitecture::Unset:
      break;
  }
  return fail("对端架构编码无效");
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
      auto platform = platform_code(m.summary.platform);
      if (!platform) return std::unexpected(platform.error());
      auto architecture = architecture_code(m.summary.architecture);
      if (!architecture) return std::unexpected(architecture.error());
      put_u8(out, *platform);
      put_u8(out, *architecture);
      put_u8(out, static_cast<std::uint8_t>((m.summary.capture_ready ? 1 : 0) |
                                            (m.summary.injection_ready ? 2 : 0)));
      put_u8(out, 0);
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

ControlResult<std::uint8_t> encode_input_event_into(const InputEvent& event,
                                                    std::vector<std::uint8_t>& out) {
  struct Visitor {
    std::vector<std::uint8_t>& out;

    ControlResult<std::uint8_t> operator()(const InputPayload::PointerMove&) {
      return fail("ERR_TRANSPORT_WRONG_CHANNEL");
    }
    ControlResult<std::uint8_t> operator()(const InputPayload::PointerButton& p) {
      put_u8(out, static_cast<std::uint8_t>(p.button));
      put_u8(out, p.pressed ? 1 : 0);
      return INPUT_BUTTON;
    }
    ControlResult<std::uint8_t> operator()(const InputPayload::Wheel& p) {
      put_u16(out, static_cast<std::uint16_t>(p.horizontal));
      put_u16(out, static_cast<std::uint16_t>(p.vertical));
      return INPUT_WHEEL;
    }
    ControlResult<std::uint8_t> operator()(const InputPayload::Key& p) {
      if (const auto* scan = p.key.as_windows_scan()) {
        put_u16(out, scan->scan_code);
        put_u8(out, scan->extended ? 1 : 0);
        put_u8(out, p.pressed ? 1 : 0);
        return INPUT_KEY_SCAN;
      }
      const auto* hid = p.key.as_hid();
      if (!protocol::is_wire_hid(*hid)) return bad_hid();
      put_u16(out, hid->usage_page);
      put_u16(out, hid->usage);
      put_u8(out, p.pressed ? 1 : 0);
      return INPUT_KEY_HID;
    }
    ControlResult<std::uint8_t> operator()(const InputPayload::StateSync& p) {
      if (p.pressed_keys.size() > MAX_STATE_SYNC_KEYS ||
          p.pressed_buttons.size() > MAX_STATE_SYNC_BUTTONS) {
        return fail("状态同步项目过多");
      }
      const bool hid = !p.pressed_keys.empty() && p.pressed_keys.front().as_hid() != nullptr;
      for (const KeyboardKey& key : p.pressed_keys) {
        if ((key.as_hid() != nullptr) != hid) {
          return fail("状态同步不能混用 HID 与 Windows 扫描码");
        }
        if (hid && !protocol::is_wire_hid(*key.as_hid())) return bad_hid();
      }
      put_u16(out, static_cast<std::uint16_t>(p.pressed_keys.size()));
      for (const KeyboardKey& key : p.pressed_keys) {
        if (hid) {
          put_u16(out, key.as_hid()->usage_page);
          put_u16(out, key.as_hid()->usage);
        } else {
          put_u16(out, key.as_windows_scan()->scan_code);
          put_u8(out, key.as_windows_scan()->extended ? 1 : 0);
        }
      }
      put_u8(out, static_cast<std::uint8_t>(p.pressed_buttons.size()));
      for (auto button : p.pressed_buttons) put_u8(out, static_cast<std::uint8_t>(button));
      put_u8(out, lock_byte(p.locks));
      return hid ? INPUT_SYNC_HID : INPUT_SYNC_SCAN;
    }
  };
  const std::size_t start = out.size();
  put_u64(out, event.sequence);
  put_u64(out, event.timestamp_micros);
  auto type = std::visit(Visitor{out}, event.payload.value);
  if (!type) out.resize(start);
  return type;
}

ControlResult<EncodedInput> encode_input_event(const InputEvent& event) {
  EncodedInput encoded;
  auto type = encode_input_event_into(event, encoded.body);
  if (!type) return std::unexpected(type.error());
  encoded.input_type = *type;
  return encoded;
}

ControlResult<InputEvent> decode_input_event(std::uint8_t input_type, Bytes body) {
  if (body.size() < 16) return truncated();
  Cursor in(body);
  InputEvent event;
  event.sequence = *in.u64();
  event.timestamp_micros = *in.u64();
  switch (input_type) {
    case INPUT_KEY_SCAN: {
      auto key = in.scan_key();
      if (!key) return std::unexpected(key.error());
      auto pressed = in.flag();
      if (!pressed) return std::unexpected(pressed.error());
      event.payload.value = InputPayload::Key{*key, *pressed};
      break;
    }
    case INPUT_BUTTON: {
      auto button = in.button();
      if (!button) return std::unexpected(button.error());
      auto pressed = in.flag();
      if (!pressed) return std::unexpected(pressed.error());
      event.payload.value = InputPayload::PointerButton{*button, *pressed};
      break;
    }
    case INPUT_WHEEL: {
      auto h = in.u16();
      if (!h) return std::unexpected(h.error());
      auto v = in.u16();
      if (!v) return std::unexpected(v.error());
      event.payload.value =
          InputPayload::Wheel{static_cast<std::int16_t>(*h), static_cast<std::int16_t>(*v)};
      break;
    }
    case INPUT_KEY_HID: {
      auto key = in.hid_key();
      if (!key) return std::unexpected(key.error());
      auto pressed = in.flag();
      if (!pressed) return std::unexpected(pressed.error());
      event.payload.value = InputPayload::Key{*key, *pressed};
      break;
    }
    case INPUT_SYNC_SCAN:
    case INPUT_SYNC_HID: {
      InputPayload::StateSync sync;
      auto count = in.u16();
      if (!count) return std::unexpected(count.error());
      if (*count > MAX_STATE_SYNC_KEYS) return fail("状态同步键数量过多");
      sync.pressed_keys.reserve(*count);
      for (std::uint16_t i = 0; i < *count; ++i) {
        auto key = input_type == INPUT_SYNC_HID ? in.hid_key() : in.scan_key();
        if (!key) return std::unexpected(key.error());
        sync.pressed_keys.push_back(*key);
      }
      auto buttons = in.u8();
      if (!buttons) return std::unexpected(buttons.error());
      if (*buttons > MAX_STATE_SYNC_BUTTONS) return fail("状态同步按钮数量过多");
      for (std::uint8_t i = 0; i < *buttons; ++i) {
        auto button = in.button();
        if (!button) return std::unexpected(button.error());
        sync.pressed_buttons.push_back(*button);
      }
      auto locks = in.u8();
      if (!locks) return std::unexpected(locks.error());
      sync.locks = read_lock_byte(*locks);
      event.payload.value = std::move(sync);
      break;
    }
    default:
      // Callers pass only 16 to 21; anything else names no input kind.
      return fail(fmt::format("未知控制帧类型 {}", input_type));
  }
  if (in.remaining() != 0) return fail("控制帧负载包含多余数据");
  return event;
}

ControlResult<RuntimeSummary> decode_runtime_summary(Bytes payload) {
  if (payload.size() != 4) return bad_length();
  if (payload[2] > 3 || payload[3] != 0) return fail("对端运行摘要保留位无效");
  RuntimeSummary summary;
  switch (payload[0]) {
    case 1:
      summary.platform = RuntimePlatform::Windows;
      break;
    case 2:
      summary.platform = RuntimePlatform::Macos;
      break;
    case 3:
      summary.platform = RuntimePlatform::Linux;
      break;
    case 255:
      summary.platform = RuntimePlatform::Other;
      break;
    default:
      return fail("对端平台编码无效");
  }
  switch (payload[1]) {
    case 1:
      summary.architecture = RuntimeArchitecture::X86_64;
      break;
    case 2:
      summary.architecture = RuntimeArchitecture::Aarch64;
      break;
    case 3:
      summary.architecture = RuntimeArchitecture::X86;
      break;
    case 4:
      summary.architecture = RuntimeArchitecture::Arm;
      break;
    case 255:
      summary.architecture = RuntimeArchitecture::Other;
      break;
    default:
      return fail("对端架构编码无效");
  }
  summary.capture_ready = (payload[2] & 1) != 0;
  summary.injection_ready = (payload[2] & 2) != 0;
  return summary;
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

ControlResult<InputEvent> normalize_input_event(const InputEvent& event, bool use_hid) {
  auto convert = [use_hid](const KeyboardKey& key) -> ControlResult<KeyboardKey> {
    std::optional<KeyboardKey> converted;
    if (!use_hid) {
      converted = KeyboardKey::to_windows_scan(key);
    } else if (const auto* hid = key.as_hid()) {
      if (protocol::is_wire_hid(*hid)) converted = key;
    } else {
      const auto* scan = key.as_windows_scan();
      converted = KeyboardKey::from_windows_scan(scan->scan_code, scan->extended);
    }
    if (!converted) {
      return fail(fmt::format("物理键 {} 无法转换为协商后的键盘编码", key.debug_text()));
    }
    return *converted;
  };
  InputEvent out = event;
  if (auto* key = std::get_if<InputPayload::Key>(&out.payload.value)) {
    auto converted = convert(key->key);
    if (!converted) return std::unexpected(converted.error());
    key->key = *converted;
  } else if (auto* sync = std::get_if<InputPayload::StateSync>(&out.payload.value)) {
    for (KeyboardKey& k : sync->pressed_keys) {
      auto converted = convert(k);
      if (!converted) return std::unexpected(converted.error());
      k = *converted;
    }
  }
  return out;
}

}  // namespace control
