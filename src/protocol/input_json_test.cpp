#include "protocol/input_json.hpp"

#include <gtest/gtest.h>

namespace protocol {
namespace {

using P = InputPayload;

InputEvent event(std::uint64_t sequence, InputPayload payload) {
  return InputEvent{sequence, 0, std::move(payload)};
}

struct AcceptCase {
  const char* json;
  InputEvent expected;
};

TEST(InputEventJson, ReadsEveryPayloadKindAndForm) {
  const AcceptCase cases[] = {
      {R"({"sequence":12,"timestamp_micros":0,"payload":{"type":"key","data":{"key":{"encoding":"hid","usage_page":7,"usage":4},"pressed":true}}})",
       event(12, {P::Key{KeyboardKey::hid(7, 4), true}})},
      // "data" may come first; unlisted keys are ignored at every level.
      {R"({"sequence":1,"timestamp_micros":0,"payload":{"data":{"dx":3,"dy":-4},"type":"pointer_move"}})",
       event(1, {P::PointerMove{3, -4}})},
      {R"({"sequence":1,"timestamp_micros":0,"payload":{"type":"wheel","data":{"horizontal":0,"vertical":120,"extra":1}},"note":"x"})",
       event(1, {P::Wheel{0, 120}})},
      {R"({"sequence":18446744073709551615,"timestamp_micros":7,"payload":{"type":"wheel","data":{"horizontal":-32768,"vertical":32767}}})",
       InputEvent{18446744073709551615ull, 7, {P::Wheel{-32768, 32767}}}},
      {R"([5, 0, {"type":"pointer_button","data":{"button":"back","pressed":true}}])",
       event(5, {P::PointerButton{PointerButton::Back, true}})},
      {R"({"sequence":2,"timestamp_micros":0,"payload":["pointer_button",{"button":{"forward":null},"pressed":false}]})",
       event(2, {P::PointerButton{PointerButton::Forward, false}})},
      {R"({"sequence":3,"timestamp_micros":0,"payload":{"type":{"wheel":null},"data":{"horizontal":1,"vertical":2}}})",
       event(3, {P::Wheel{1, 2}})},
      {R"({"sequence":4,"timestamp_micros":0,"payload":{"type":"state_sync","data":{"pressed_keys":[{"encoding":"windows_scan","scan_code":30,"extended":false}],"pressed_buttons":["left","middle"]}}})",
       event(4, {P::StateSync{{KeyboardKey::windows_scan(30, false)},
                              {PointerButton::Left, PointerButton::Middle},
                              std::nullopt}})},
      {R"({"sequence":4,"timestamp_micros":0,"payload":{"type":"state_sync","data":{"pressed_keys":[],"pressed_buttons":[],"locks":null}}})",
       event(4, {P::StateSync{}})},
      {R"({"sequence":4,"timestamp_micros":0,"payload":{"type":"state_sync","data":{"pressed_keys":[],"pressed_buttons":[],"locks":{"caps_lock":true,"num_lock":false,"scroll_lock":true}}}})",
       event(4, {P::StateSync{{}, {}, LockState{true, false, true}}})},
      {R"({"sequence":4,"timestamp_micros":0,"payload":{"type":"state_sync","data":{"pressed_keys":[],"pressed_buttons":[],"locks":[false,true,false]}}})",
       event(4, {P::StateSync{{}, {}, LockState{false, true, false}}})},
  };
  for (const auto& c : cases) {
    auto doc = util::parse_json_strict(c.json);
    ASSERT_TRUE(doc) << c.json;
    auto read = read_input_event(*doc);
    ASSERT_TRUE(read) << c.json << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.json;
  }
}

struct RefuseCase {
  const char* json;
  const char* error;
};

TEST(InputEventJson, RefusalsSayWhatWasExpected) {
  const RefuseCase cases[] = {
      {R"({"sequence":1,"timestamp_micros":0,"payload":{"type":"wheel","data":{"horizontal":40000,"vertical":0}}})",
       "`horizontal`: 40000 is out of range for i16"},
      {R"({"sequence":1,"timestamp_micros":0,"payload":{"type":"pointer_move","data":{"dx":1.5,"dy":0}}})",
       "`dx`: expected i32, found a floating-point number"},
      {R"({"sequence":-1,"timestamp_micros":0,"payload":{"type":"pointer_move","data":{"dx":1,"dy":0}}})",
       "`sequence`: -1 is out of range for u64"},
      {R"({"sequence":1,"timestamp_micros":0,"payload":{"type":"state_sync","data":{"pressed_keys":[],"pressed_buttons":[],"locks":{"caps_lock":true}}}})",
       "missing field `num_lock`"},
      {R"({"sequence":1,"timestamp_micros":0,"payload":{"type":"Key","data":{}}})",
       "unknown variant `Key`, expected one of `pointer_move`, `pointer_button`, `wheel`, `key`, "
       "`state_sync`"},
      {R"({"sequence":1,"timestamp_micros":0,"payload":{"type":"pointer_button","data":{"button":"Left","pressed":true}}})",
       "unknown variant `Left`, expected one of `left`, `right`, `middle`, `back`, `forward`"},
      {R"({"sequence":1,"timestamp_micros":0,"payload":{"type":"pointer_move","data":[1,2]}})",
       "invalid type: an array, expected struct variant InputPayload::PointerMove"},
      {R"({"sequence":1,"timestamp_micros":0,"payload":{"type":"state_sync","data":"x"}})",
       "invalid type: a string, expected struct variant InputPayload::StateSync"},
      {R"([5, 0])", "invalid length 2, expected struct InputEvent with 3 elements"},
      {R"({"sequence":1,"timestamp_micros":0,"payload":{"type":"pointer_move"}})",
       "missing field `data`"},
      // A missing key is reported before a wrong value of an earlier key.
      {R"({"sequence":"1","payload":{}})", "missing field `timestamp_micros`"},
      {R"({"sequence":1,"timestamp_micros":0,"payload":{"type":"pointer_move","data":{"dx":1.5}}})",
       "missing field `dy`"},
      {R"({"sequence":1,"timestamp_micros":0,"payload":{"type":7,"data":{}}})",
       "invalid type: an integer, expected string or map"},
      {R"({"sequence":1,"timestamp_micros":0,"payload":{"type":"key","data":{"key":{"encoding":"hid","usage_page":7,"usage":4},"pressed":1}}})",
       "`pressed`: expected a boolean, found an integer"},
      {R"({"sequence":1,"timestamp_micros":0,"payload":{"type":"state_sync","data":{"pressed_keys":[],"pressed_buttons":[],"locks":[true,true]}}})",
       "invalid length 2, expected struct LockState with 3 elements"},
      {R"("event")", "invalid type: a string, expected struct InputEvent"},
      {R"({"sequence":1,"timestamp_micros":0,"payload":3})",
       "invalid type: an integer, expected adjacently tagged enum InputPayload"},
  };
  for (const auto& c : cases) {
    auto doc = util::parse_json_strict(c.json);
    ASSERT_TRUE(doc) << c.json;
    auto read = read_input_event(*doc);
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error(), c.error) << c.json;
  }
}

TEST(InputEventJson, RepeatedKeyIsRefusedByTheStrictParser) {
  auto doc = util::parse_json_strict(
      R"({"sequence":1,"timestamp_micros":0,"payload":{"type":"wheel","type":"key","data":{}}})");
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().find("duplicate key `type`"), std::string::npos) << doc.error();
}

}  // namespace
}  // namespace protocol
