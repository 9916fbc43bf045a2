#pragma once
// Strict readers for the JSON form of input records (the only producer is the page).

#include <expected>
#include <string>

#include "protocol/input_event.hpp"
#include "util/json.hpp"

namespace protocol {

/// `{"sequence":…, "timestamp_micros":…, "payload":{"type":…, "data":{…}}}` or
/// `[sequence, timestamp_micros, payload]`; unlisted keys are ignored.
std::expected<InputEvent, std::string> read_input_event(const util::Json& value);

/// The payload object tagged by "type" and "data", or `[type, data]`.
std::expected<InputPayload, std::string> read_input_payload(const util::Json& value);

/// An object tagged by "encoding" ("windows_scan" or "hid"), or `[tag, field, field]`.
std::expected<KeyboardKey, std::string> read_keyboard_key(const util::Json& value);

/// `{"caps_lock":…, "num_lock":…, "scroll_lock":…}` or `[caps, num, scroll]`.
std::expected<LockState, std::string> read_lock_state(const util::Json& value);

/// A button name ("left" … "forward"), or a one-member object `{"left": null}`.
std::expected<PointerButton, std::string> read_pointer_button(const util::Json& value);

}  // namespace protocol
