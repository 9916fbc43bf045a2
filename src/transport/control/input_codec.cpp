// Input-event bodies of the control codec (types 16 to 21, also inside reliable input) and the
// conversion of their keys to the session's key encoding.
#include <fmt/format.h>

#include "transport/control/codec.hpp"
#include "transport/control/codec_bytes.hpp"

namespace control {
namespace {

using namespace codec_bytes;
using protocol::InputEvent;
using protocol::InputPayload;
using protocol::KeyboardKey;

constexpr std::uint8_t INPUT_KEY_SCAN = 16;
constexpr std::uint8_t INPUT_BUTTON = 17;
constexpr std::uint8_t INPUT_WHEEL = 18;
constexpr std::uint8_t INPUT_SYNC_SCAN = 19;
constexpr std::uint8_t INPUT_KEY_HID = 20;
constexpr std::uint8_t INPUT_SYNC_HID = 21;

std::unexpected<ControlError> truncated() { return fail("控制帧负载被截断"); }
std::unexpected<ControlError> bad_hid() { return fail("HID 物理键编码无效"); }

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

std::uint8_t lock_byte(const std::optional<protocol::LockState>& locks) {
  if (!locks) return 0;
  return static_cast<std::uint8_t>(0x80 | (locks->caps_lock ? 1 : 0) | (locks->num_lock ? 2 : 0) |
                                   (locks->scroll_lock ? 4 : 0));
}

std::optional<protocol::LockState> read_lock_byte(std::uint8_t byte) {
  if (byte < 0x80) return std::nullopt;
  return protocol::LockState{(byte & 1) != 0, (byte & 2) != 0, (byte & 4) != 0};
}

}  // namespace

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
