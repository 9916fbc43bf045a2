#include "protocol/input_json.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <limits>
#include <string_view>

namespace protocol {
namespace {

using util::Json;
using Error = std::unexpected<std::string>;

std::string quoted(std::string_view key) { return fmt::format("`{}`", key); }

Error invalid_type(const Json& value, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", util::json_kind_name(value), expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

template <std::size_t N>
Error unknown_variant(std::string_view name, const std::array<std::string_view, N>& names) {
  std::string list;
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) list += ", ";
    list += quoted(names[i]);
  }
  return Error(fmt::format("unknown variant {}, expected one of {}", quoted(name), list));
}

// Every required key is looked for, in field order, before any value is read: a missing
// key wins over a wrong value of an earlier key.
std::expected<void, std::string> require_keys(const Json& object,
                                              std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (object.find(key) == object.end()) {
      return Error(fmt::format("missing field {}", quoted(key)));
    }
  }
  return {};
}

template <typename T>
std::expected<T, std::string> integer_value(const Json& v, std::string_view label,
                                            std::string_view what) {
  auto out_of_range = [&](auto n) {
    return Error(fmt::format("{}: {} is out of range for {}", quoted(label), n, what));
  };
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range(u);
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) {
        return out_of_range(i);
      }
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
        return out_of_range(i);
      }
    }
    return static_cast<T>(i);
  }
  return Error(
      fmt::format("{}: expected {}, found {}", quoted(label), what, util::json_kind_name(v)));
}

std::expected<bool, std::string> bool_value(const Json& v, std::string_view label) {
  if (!v.is_boolean()) {
    return Error(
        fmt::format("{}: expected a boolean, found {}", quoted(label), util::json_kind_name(v)));
  }
  return v.get<bool>();
}

// A unit-variant name: a string, or a one-member object whose value is null.
std::expected<std::string, std::string> variant_name(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    if (v.size() != 1) {
      return Error(fmt::format("invalid length {}, expected map with a single key", v.size()));
    }
    auto it = v.begin();
    if (!it.value().is_null()) return invalid_type(it.value(), "unit variant");
    return it.key();
  }
  return invalid_type(v, "string or map");
}

constexpr std::array<std::string_view, 5> BUTTON_NAMES = {"left", "right", "middle", "back",
                                                          "forward"};
constexpr std::array<std::string_view, 5> PAYLOAD_NAMES = {"pointer_move", "pointer_button",
                                                           "wheel", "key", "state_sync"};
constexpr std::array<std::string_view, 2> ENCODING_NAMES = {"windows_scan", "hid"};

template <std::size_t N>
std::expected<std::size_t, std::string> name_index(const Json& v,
                                                   const std::array<std::string_view, N>& names) {
  auto name = variant_name(v);
  if (!name) return Error(name.error());
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == *name) return i;
  }
  return unknown_variant(*name, names);
}

std::expected<InputPayload, std::string> read_payload_data(std::size_t kind, const Json& data) {
  switch (kind) {
    case 0: {
      if (!data.is_object()) return invalid_type(data, "struct variant InputPayload::PointerMove");
      if (auto ok = require_keys(data, {"dx", "dy"}); !ok) return Error(ok.error());
      auto dx = integer_value<std::int32_t>(data["dx"], "dx", "i32");
      if (!dx) return Error(dx.error());
      auto dy = integer_value<std::int32_t>(data["dy"], "dy", "i32");
      if (!dy) return Error(dy.error());
      return InputPayload{InputPayload::PointerMove{*dx, *dy}};
    }
    case 1: {
      if (!data.is_object()) {
        return invalid_type(data, "struct variant InputPayload::PointerButton");
      }
      if (auto ok = require_keys(data, {"button", "pressed"}); !ok) return Error(ok.error());
      auto button = read_pointer_button(data["button"]);
      if (!button) return Error(button.error());
      auto pressed = bool_value(data["pressed"], "pressed");
      if (!pressed) return Error(pressed.error());
      return InputPayload{InputPayload::PointerButton{*button, *pressed}};
    }
    case 2: {
      if (!data.is_object()) return invalid_type(data, "struct variant InputPayload::Wheel");
      if (auto ok = require_keys(data, {"horizontal", "vertical"}); !ok) {
        return Error(ok.error());
      }
      auto h = integer_value<std::int16_t>(data["horizontal"], "horizontal", "i16");
      if (!h) return Error(h.error());
      auto v = integer_value<std::int16_t>(data["vertical"], "vertical", "i16");
      if (!v) return Error(v.error());
      return InputPayload{InputPayload::Wheel{*h, *v}};
    }
    case 3: {
      if (!data.is_object()) return invalid_type(data, "struct variant InputPayload::Key");
      if (auto ok = require_keys(data, {"key", "pressed"}); !ok) return Error(ok.error());
      auto key = read_keyboard_key(data["key"]);
      if (!key) return Error(key.error());
      auto pressed = bool_value(data["pressed"], "pressed");
      if (!pressed) return Error(pressed.error());
      return InputPayload{InputPayload::Key{*key, *pressed}};
    }
    default: {
      if (!data.is_object()) return invalid_type(data, "struct variant InputPayload::StateSync");
      if (auto ok = require_keys(data, {"pressed_keys", "pressed_buttons"}); !ok) {
        return Error(ok.error());
      }
      InputPayload::StateSync sync;
      const Json& keys = data["pressed_keys"];
      if (!keys.is_array()) return invalid_type(keys, "a sequence");
      for (const Json& k : keys) {
        auto key = read_keyboard_key(k);
        if (!key) return Error(key.error());
        sync.pressed_keys.push_back(*key);
      }
      const Json& buttons = data["pressed_buttons"];
      if (!buttons.is_array()) return invalid_type(buttons, "a sequence");
      for (const Json& b : buttons) {
        auto button = read_pointer_button(b);
        if (!button) return Error(button.error());
        sync.pressed_buttons.push_back(*button);
      }
      if (const Json* locks = util::json_optional_member(data, "locks")) {
        auto state = read_lock_state(*locks);
        if (!state) return Error(state.error());
        sync.locks = *state;
      }
      return InputPayload{std::move(sync)};
    }
  }
}

}  // namespace

std::expected<PointerButton, std::string> read_pointer_button(const Json& value) {
  auto index = name_index(value, BUTTON_NAMES);
  if (!index) return Error(index.error());
  return static_cast<PointerButton>(*index);
}

std::expected<LockState, std::string> read_lock_state(const Json& value) {
  const Json* caps = nullptr;
  const Json* num = nullptr;
  const Json* scroll = nullptr;
  if (value.is_array()) {
    if (value.size() != 3) return invalid_length(value.size(), "struct LockState with 3 elements");
    caps = &value[0];
    num = &value[1];
    scroll = &value[2];
  } else if (value.is_object()) {
    if (auto ok = require_keys(value, {"caps_lock", "num_lock", "scroll_lock"}); !ok) {
      return Error(ok.error());
    }
    caps = &value["caps_lock"];
    num = &value["num_lock"];
    scroll = &value["scroll_lock"];
  } else {
    return invalid_type(value, "struct LockState");
  }
  auto c = bool_value(*caps, "caps_lock");
  if (!c) return Error(c.error());
  auto n = bool_value(*num, "num_lock");
  if (!n) return Error(n.error());
  auto s = bool_value(*scroll, "scroll_lock");
  if (!s) return Error(s.error());
  return LockState{*c, *n, *s};
}

std::expected<KeyboardKey, std::string> read_keyboard_key(const Json& value) {
  const Json* tag = nullptr;
  const Json* first = nullptr;
  const Json* second = nullptr;
  if (value.is_array()) {
    if (value.empty()) return invalid_length(0, "internally tagged enum KeyboardKey");
    tag = &value[0];
  } else if (value.is_object()) {
    auto it = value.find("encoding");
    if (it == value.end()) return Error("missing field `encoding`");
    tag = &*it;
  } else {
    return invalid_type(value, "internally tagged enum KeyboardKey");
  }
  if (!tag->is_string()) return invalid_type(*tag, "a string naming the encoding");
  std::string name = tag->get<std::string>();
  std::size_t kind = ENCODING_NAMES.size();
  for (std::size_t i = 0; i < ENCODING_NAMES.size(); ++i) {
    if (ENCODING_NAMES[i] == name) kind = i;
  }
  if (kind == ENCODING_NAMES.size()) return unknown_variant(name, ENCODING_NAMES);
  const bool scan = kind == 0;
  const char* expected = scan ? "struct variant KeyboardKey::WindowsScan with 2 elements"
                              : "struct variant KeyboardKey::Hid with 2 elements";
  const std::string_view a = scan ? "scan_code" : "usage_page";
  const std::string_view b = scan ? "extended" : "usage";
  if (value.is_array()) {
    if (value.size() != 3) return invalid_length(value.size() - 1, expected);
    first = &value[1];
    second = &value[2];
  } else {
    if (auto ok = require_keys(value, {a, b}); !ok) return Error(ok.error());
    first = &value[std::string(a)];
    second = &value[std::string(b)];
  }
  auto code = integer_value<std::uint16_t>(*first, a, "u16");
  if (!code) return Error(code.error());
  if (scan) {
    auto extended = bool_value(*second, b);
    if (!extended) return Error(extended.error());
    return KeyboardKey::windows_scan(*code, *extended);
  }
  auto usage = integer_value<std::uint16_t>(*second, b, "u16");
  if (!usage) return Error(usage.error());
  return KeyboardKey::hid(*code, *usage);
}

std::expected<InputPayload, std::string> read_input_payload(const Json& value) {
  const Json* type = nullptr;
  const Json* data = nullptr;
  if (value.is_array()) {
    if (value.size() != 2) {
      return invalid_length(value.size(), "adjacently tagged enum InputPayload with 2 elements");
    }
    type = &value[0];
    data = &value[1];
  } else if (value.is_object()) {
    if (auto ok = require_keys(value, {"type", "data"}); !ok) return Error(ok.error());
    type = &value["type"];
    data = &value["data"];
  } else {
    return invalid_type(value, "adjacently tagged enum InputPayload");
  }
  auto kind = name_index(*type, PAYLOAD_NAMES);
  if (!kind) return Error(kind.error());
  return read_payload_data(*kind, *data);
}

std::expected<InputEvent, std::string> read_input_event(const Json& value) {
  const Json* sequence = nullptr;
  const Json* timestamp = nullptr;
  const Json* payload = nullptr;
  if (value.is_array()) {
    if (value.size() != 3) {
      return invalid_length(value.size(), "struct InputEvent with 3 elements");
    }
    sequence = &value[0];
    timestamp = &value[1];
    payload = &value[2];
  } else if (value.is_object()) {
    if (auto ok = require_keys(value, {"sequence", "timestamp_micros", "payload"}); !ok) {
      return Error(ok.error());
    }
    sequence = &value["sequence"];
    timestamp = &value["timestamp_micros"];
    payload = &value["payload"];
  } else {
    return invalid_type(value, "struct InputEvent");
  }
  auto seq = integer_value<std::uint64_t>(*sequence, "sequence", "u64");
  if (!seq) return Error(seq.error());
  auto ts = integer_value<std::uint64_t>(*timestamp, "timestamp_micros", "u64");
  if (!ts) return Error(ts.error());
  auto body = read_input_payload(*payload);
  if (!body) return Error(body.error());
  return InputEvent{*seq, *ts, std::move(*body)};
}

}  // namespace protocol
