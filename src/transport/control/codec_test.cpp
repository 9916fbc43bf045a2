#include "transport/control/codec.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "util/hex.hpp"

namespace control {
namespace {

using protocol::EdgeDirection;
using protocol::InputEvent;
using protocol::InputPayload;
using protocol::LockState;
using protocol::PointerButton;
using protocol::RuntimeArchitecture;
using protocol::RuntimePlatform;
using K = protocol::KeyboardKey;
using M = ControlMessage;
using P = InputPayload;

std::vector<std::uint8_t> bytes(std::string text) {
  std::erase(text, ' ');
  auto decoded = util::hex_decode(text);
  EXPECT_TRUE(decoded) << text;
  return decoded.value_or(std::vector<std::uint8_t>{});
}

std::string hex(const std::vector<std::uint8_t>& b) { return util::hex_encode(b); }
std::string strip(std::string text) {
  std::erase(text, ' ');
  return text;
}

InputEvent ev(std::uint64_t sequence, std::uint64_t timestamp, InputPayload payload) {
  return InputEvent{sequence, timestamp, std::move(payload)};
}

struct GoldenCase {
  const char* name;
  ControlMessage message;
  const char* frame;  // header then payload, in hex
};

// One frame of every kind, and of every input body shape.
std::vector<GoldenCase> make_golden() {
  return {
      {"Hello", M{M::Hello{{1, 6, 0x1ff}}}, "4d514331 01 01 0000000c 0001 0006 00000000000001ff"},
      {"HelloAck", M{M::HelloAck{{1, 3, 7}}}, "4d514331 01 02 0000000c 0001 0003 0000000000000007"},
      {"RuntimeSummary",
       M{M::RuntimeSummary{{RuntimePlatform::Macos, RuntimeArchitecture::X86_64, true, false}}},
       "4d514331 01 03 00000004 02 01 01 00"},
      {"RuntimeSummary other",
       M{M::RuntimeSummary{{RuntimePlatform::Other, RuntimeArchitecture::Other, true, true}}},
       "4d514331 01 03 00000004 ff ff 03 00"},
      {"LegacyInput scan key",
       M{M::LegacyInput{ev(1, 2, P{P::Key{K::windows_scan(0x1E, false), true}})}},
       "4d514331 01 10 00000014 0000000000000001 0000000000000002 001e 00 01"},
      {"LegacyInput button",
       M{M::LegacyInput{ev(1, 2, P{P::PointerButton{PointerButton::Back, true}})}},
       "4d514331 01 11 00000012 0000000000000001 0000000000000002 03 01"},
      {"LegacyInput wheel", M{M::LegacyInput{ev(1, 2, P{P::Wheel{-120, 120}})}},
       "4d514331 01 12 00000014 0000000000000001 0000000000000002 ff88 0078"},
      {"LegacyInput scan sync",
       M{M::LegacyInput{ev(1, 2,
                           P{P::StateSync{{K::windows_scan(0x1D, true)},
                                          {PointerButton::Left, PointerButton::Forward},
                                          LockState{true, false, false}}})}},
       "4d514331 01 13 00000019 0000000000000001 0000000000000002 0001 001d01 02 00 04 81"},
      {"LegacyInput hid key", M{M::LegacyInput{ev(1, 2, P{P::Key{K::hid(7, 4), false}})}},
       "4d514331 01 14 00000015 0000000000000001 0000000000000002 0007 0004 00"},
      {"LegacyInput hid sync",
       M{M::LegacyInput{ev(1, 2, P{P::StateSync{{K::hid(7, 0xE1), K::hid(12, 0xE2)}, {}, {}}})}},
       "4d514331 01 15 0000001c 0000000000000001 0000000000000002 0002 0007 00e1 000c 00e2 00 00"},
      {"Release", M{M::Release{}}, "4d514331 01 20 00000000"},
      {"ReleaseAck", M{M::ReleaseAck{}}, "4d514331 01 21 00000000"},
      {"InputApplied", M{M::InputApplied{AckChannel::PointerDatagram, 0x0102030405060708}},
       "4d514331 01 22 00000009 02 0102030405060708"},
      {"LegacyPointerHandoff", M{M::LegacyPointerHandoff{std::nullopt}},
       "4d514331 01 23 00000001 00"},
      {"LegacyReturnEdge", M{M::LegacyReturnEdge{EdgeDirection::Bottom}},
       "4d514331 01 24 00000001 04"},
      {"StopPair", M{M::StopPair{}}, "4d514331 01 25 00000000"},
      {"StopPairAck", M{M::StopPairAck{}}, "4d514331 01 26 00000000"},
      {"UserDisconnect", M{M::UserDisconnect{}}, "4d514331 01 27 00000000"},
      {"UserDisconnectAck", M{M::UserDisconnectAck{}}, "4d514331 01 28 00000000"},
      {"HandoffBegin", M{M::HandoffBegin{7, EdgeDirection::Left, 500000}},
       "4d514331 01 29 0000000d 0000000000000007 01 0007a120"},
      {"HandoffBegin without edge", M{M::HandoffBegin{7, std::nullopt, 1000000}},
       "4d514331 01 29 0000000d 0000000000000007 00 000f4240"},
      {"HandoffCancel", M{M::HandoffCancel{7}}, "4d514331 01 2a 00000008 0000000000000007"},
      {"HandoffResult with text", M{M::HandoffResult{7, true, "busy"}},
       "4d514331 01 2b 00000010 0000000000000007 01 01 0004 62757379"},
      {"HandoffResult", M{M::HandoffResult{9, false, std::nullopt}},
       "4d514331 01 2b 0000000c 0000000000000009 00 00 0000"},
      {"ReliableInput", M{M::ReliableInput{3, ev(5, 0, P{P::Key{K::hid(7, 4), true}})}},
       "4d514331 01 2c 0000001e 0000000000000003 14 0000000000000005 0000000000000000 0007 0004 "
       "01"},
      {"PointerBoundary", M{M::PointerBoundary{1, EdgeDirection::Right, 1000000}},
       "4d514331 01 2d 0000000d 0000000000000001 02 000f4240"},
      {"LeaseRenew", M{M::LeaseRenew{2, 3}},
       "4d514331 01 2e 00000010 0000000000000002 0000000000000003"},
      {"LeaseRenewAck", M{M::LeaseRenewAck{2, 3, true}},
       "4d514331 01 2f 00000011 0000000000000002 0000000000000003 01"},
      {"Heartbeat", M{M::Heartbeat{0x2A}}, "4d514331 01 30 00000008 000000000000002a"},
      {"HeartbeatAck", M{M::HeartbeatAck{0x2A}}, "4d514331 01 31 00000008 000000000000002a"},
      {"ClipboardText", M{M::ClipboardText{"h\xc3\xa9"}}, "4d514331 01 40 00000003 68c3a9"},
      {"FileOffer", M{M::FileOffer{"{}"}}, "4d514331 01 50 00000002 7b7d"},
      {"FileDelete", M{M::FileDelete{"f1"}}, "4d514331 01 51 00000002 6631"},
      {"FileQuery", M{M::FileQuery{}}, "4d514331 01 52 00000000"},
  };
}

ControlResult<ControlMessage> decode_whole(const std::vector<std::uint8_t>& frame) {
  if (frame.size() < FRAME_HEADER_SIZE) return std::unexpected(ControlError::protocol("short"));
  auto header = decode_frame_header(
      std::span<const std::uint8_t, FRAME_HEADER_SIZE>(frame.data(), FRAME_HEADER_SIZE));
  if (!header) return std::unexpected(header.error());
  EXPECT_EQ(header->length, frame.size() - FRAME_HEADER_SIZE);
  return decode_frame(header->type,
                      std::span<const std::uint8_t>(frame).subspan(FRAME_HEADER_SIZE));
}

TEST(ControlCodec, GoldenFramesOfEveryKindRoundTrip) {
  const auto cases = make_golden();
  std::set<std::size_t> kinds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kinds.insert(c.message.value.index());
    auto frame = encode_frame(c.message);
    ASSERT_TRUE(frame) << frame.error().debug();
    EXPECT_EQ(hex(*frame), strip(c.frame));
    auto decoded = decode_whole(bytes(c.frame));
    ASSERT_TRUE(decoded) << decoded.error().debug();
    EXPECT_EQ(*decoded, c.message);
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<decltype(ControlMessage::value)>);
  EXPECT_EQ(kinds.size(), 26u);
}

TEST(ControlCodec, InputBodiesRoundTripAtTheirLimits) {
  std::vector<K> hid_keys, scan_keys;
  for (std::uint16_t i = 1; i <= MAX_STATE_SYNC_KEYS; ++i) {
    hid_keys.push_back(K::hid(i % 2 ? 7 : 12, i));
    scan_keys.push_back(K::windows_scan(i, i % 2 == 0));
  }
  const std::vector<PointerButton> all = {PointerButton::Left, PointerButton::Right,
                                          PointerButton::Middle, PointerButton::Back,
                                          PointerButton::Forward};
  const std::vector<InputEvent> events = {
      ev(UINT64_MAX, UINT64_MAX, P{P::StateSync{hid_keys, all, LockState{true, true, true}}}),
      ev(0, 0, P{P::StateSync{scan_keys, all, LockState{}}}),
      ev(1, 0, P{P::StateSync{}}),
      ev(2, 0, P{P::Key{K::windows_scan(0xFFFF, true), false}}),
      ev(3, 0, P{P::Wheel{INT16_MIN, INT16_MAX}}),
      ev(4, 0, P{P::Key{K::hid(12, 0xFFFF), true}}),
  };
  for (const auto& e : events) {
    for (const ControlMessage& m : {M{M::LegacyInput{e}}, M{M::ReliableInput{UINT64_MAX, e}}}) {
      auto frame = encode_frame(m);
      ASSERT_TRUE(frame) << frame.error().debug();
      auto decoded = decode_whole(*frame);
      ASSERT_TRUE(decoded) << decoded.error().debug();
      EXPECT_EQ(*decoded, m);
    }
  }
  auto empty_sync = encode_input_event(ev(1, 0, P{P::StateSync{{}, {PointerButton::Left}, {}}}));
  ASSERT_TRUE(empty_sync);
  EXPECT_EQ(empty_sync->input_type, 19);
}

struct HeaderCase {
  const char* header;
  std::optional<FrameHeader> expected;
  const char* error;
};

TEST(ControlCodec, HeaderIsCheckedBeforeThePayload) {
  const HeaderCase cases[] = {
      {"4d514331 01 30 00000008", FrameHeader{48, 8}, nullptr},
      {"4d514331 01 40 00200000", FrameHeader{64, 2097152}, nullptr},
      {"4d514331 01 40 00200001", std::nullopt, "控制帧超过大小限制"},
      {"4d514331 01 40 ffffffff", std::nullopt, "控制帧超过大小限制"},
      {"4d514332 01 30 00000008", std::nullopt, "控制帧魔数无效"},
      {"4d514331 02 30 00000008", std::nullopt, "不支持的控制帧版本 2"},
      {"4d514331 00 30 ffffffff", std::nullopt, "不支持的控制帧版本 0"},  // version before length
      {"00000000 02 30 ffffffff", std::nullopt, "控制帧魔数无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto raw = bytes(c.header);
    auto header =
        decode_frame_header(std::span<const std::uint8_t, FRAME_HEADER_SIZE>(raw.data(), 10));
    if (c.expected) {
      ASSERT_TRUE(header) << header.error().debug();
      EXPECT_EQ(header->type, c.expected->type);
      EXPECT_EQ(header->length, c.expected->length);
    } else {
      ASSERT_FALSE(header);
      EXPECT_EQ(header.error(), ControlError::protocol(c.error));
    }
  }
}

struct RefusalCase {
  std::uint8_t type;
  const char* payload;
  const char* error;
};

// sequence and timestamp of an input-event body
#define ST "0000000000000001 0000000000000002 "

TEST(ControlCodec, DecodeRefusals) {
  const std::string too_many_keys = ST "0101" + std::string(257 * 6, '0') + "00 00";
  const RefusalCase cases[] = {
      {48, "00000000000000", "控制帧负载长度无效"},
      {49, "000000000000000000", "控制帧负载长度无效"},
      {1, "0001 0006 000000000001ff", "控制帧负载长度无效"},
      {2, "", "控制帧负载长度无效"},
      {3, "020101", "控制帧负载长度无效"},
      {3, "02 01 04 00", "对端运行摘要保留位无效"},
      {3, "00 09 00 01", "对端运行摘要保留位无效"},
      {3, "00 01 00 00", "对端平台编码无效"},
      {3, "04 01 00 00", "对端平台编码无效"},
      {3, "02 00 00 00", "对端架构编码无效"},
      {3, "02 05 00 00", "对端架构编码无效"},
      {32, "00", "控制帧负载长度无效"},
      {40, "00", "控制帧负载长度无效"},
      {34, "03 0000000000000001", "输入注入确认通道无效"},
      {34, "00 0000000000000001", "输入注入确认通道无效"},
      {34, "01 00000000000001", "控制帧负载长度无效"},
      {35, "05", "指针边缘编码无效"},
      {35, "0000", "控制帧负载长度无效"},
      {36, "00", "指针边缘编码无效"},
      {41, "0000000000000000 01 00000000", "交接位置或代次无效"},
      {41, "0000000000000001 01 000f4241", "交接位置或代次无效"},
      {41, "0000000000000001 05 00000000", "指针边缘编码无效"},
      {41, "0000000000000001 01 000000", "未知控制帧类型 41"},
      {45, "0000000000000001 00 00000000", "指针边缘编码无效"},
      {45, "0000000000000000 00 00000000", "交接位置或代次无效"},
      {45, "0000000000000001 01 0000000000", "未知控制帧类型 45"},
      {42, "00000000000007", "未知控制帧类型 42"},
      {43, "0000000000000001 00 00 0003 616263", "交接确认长度无效"},
      {43, "0000000000000001 00 00 0000 616263", "未知控制帧类型 43"},
      {43, "0000000000000001 02 00 0000", "未知控制帧类型 43"},
      {43, "0000000000000001 00 02 0000", "未知控制帧类型 43"},
      {43, "0000000000000001 00 01 0002 61", "未知控制帧类型 43"},
      {43, "0000000000000001 00 01 00", "未知控制帧类型 43"},
      {43, "0000000000000001 00 01 0002 fffe", "交接错误消息无效"},
      {44, "0000000000000001 16 " ST "0100", "未知控制帧类型 44"},
      {44, "0000000000000001 0f " ST "0100", "未知控制帧类型 44"},
      {44, "0000000000000001 11 0000", "控制帧负载被截断"},
      {44, "0000000000000001 11", "未知控制帧类型 44"},
      {44, "0000000000000001 11 " ST "0102", "布尔字段编码无效"},
      {46, "0000000000000001 00000000000002", "未知控制帧类型 46"},
      {47, "0000000000000001 0000000000000002 02", "未知控制帧类型 47"},
      {47, "0000000000000001 0000000000000002", "未知控制帧类型 47"},
      {64, "ff", "剪贴板内容不是有效 UTF-8 文本"},
      {80, "c3", "FileOffer 不是有效 UTF-8"},
      {81, "eda080", "FileDelete 不是有效 UTF-8"},
      {50, "", "未知控制帧类型 50"},
      {0, "", "未知控制帧类型 0"},
      {22, ST, "未知控制帧类型 22"},
      {255, "00", "未知控制帧类型 255"},
      // Input-event bodies.
      {17, "000000000000000100000000000000", "控制帧负载被截断"},
      {17, ST "01", "控制帧负载被截断"},
      {17, ST "05 01", "鼠标按钮编码无效"},
      {17, ST "01 02", "布尔字段编码无效"},
      {17, ST "01 01 00", "控制帧负载包含多余数据"},
      {16, ST "001e 02 01", "布尔字段编码无效"},
      {16, ST "001e 01", "控制帧负载被截断"},
      {18, ST "0001", "控制帧负载被截断"},
      {20, ST "0009 0004 01", "HID 物理键编码无效"},
      {20, ST "000c 0000 01", "HID 物理键编码无效"},
      {20, ST "0007 0004 02", "布尔字段编码无效"},
      {19, too_many_keys.c_str(), "状态同步键数量过多"},
      {19, ST "0000 06 000102030400 00", "状态同步按钮数量过多"},
      {19, ST "0000 01 05 00", "鼠标按钮编码无效"},
      {19, ST "0001 001e", "控制帧负载被截断"},
      {19, ST "0001 001e 02 00 00", "布尔字段编码无效"},
      {19, ST "0000 00", "控制帧负载被截断"},
      {19, ST "0000 00 00 00", "控制帧负载包含多余数据"},
      {21, ST "0001 0007 0000 00 00", "HID 物理键编码无效"},
      {21, ST "0001 0007 00", "控制帧负载被截断"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.type) << " " << c.payload);
    auto decoded = decode_frame(c.type, bytes(c.payload));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), ControlError::protocol(c.error));
  }
}

TEST(ControlCodec, DecodeAcceptsTheBoundaries) {
  auto decode = [](std::uint8_t type, const char* payload) {
    auto m = decode_frame(type, bytes(payload));
    EXPECT_TRUE(m) << m.error().debug();
    return m.value_or(M{});
  };
  EXPECT_EQ(decode(82, "0102"), M{M::FileQuery{}});
  EXPECT_EQ(decode(64, ""), M{M::ClipboardText{""}});
  EXPECT_EQ(decode(43, "0000000000000001 01 01 0000"), (M{M::HandoffResult{1, true, ""}}));
  EXPECT_EQ(decode(41, "0000000000000001 00 000f4240"),
            (M{M::HandoffBegin{1, std::nullopt, 1000000}}));
  // Lock byte: below 0x80 is no lock state; bits 3 to 6 are ignored.
  auto locks_of = [&](const char* lock) {
    auto m = decode(19, (std::string(ST "0000 00 ") + lock).c_str());
    return std::get<P::StateSync>(std::get<M::LegacyInput>(m.value).event.payload.value).locks;
  };
  EXPECT_EQ(locks_of("7f"), std::nullopt);
  EXPECT_EQ(locks_of("ff"), (LockState{true, true, true}));
  EXPECT_EQ(locks_of("82"), (LockState{false, true, false}));
  // A state sync with 256 keys and 5 buttons is the largest one accepted.
  const std::string max_sync = ST "0100" + std::string(256 * 6, '0') + "05 0001020304 00";
  auto big = decode_frame(19, bytes(max_sync));
  ASSERT_TRUE(big) << big.error().debug();
}

struct EncodeRefusal {
  const char* name;
  ControlMessage message;
  const char* error;
};

TEST(ControlCodec, EncodeRefusesWhatThePeerWouldRefuse) {
  std::vector<K> keys(257, K::hid(7, 4));
  const std::vector<PointerButton> six(6, PointerButton::Left);
  const EncodeRefusal cases[] = {
      {"pointer motion", M{M::ReliableInput{1, ev(1, 0, P{P::PointerMove{1, 2}})}},
       "ERR_TRANSPORT_WRONG_CHANNEL"},
      {"legacy pointer motion", M{M::LegacyInput{ev(1, 0, P{P::PointerMove{1, 2}})}},
       "ERR_TRANSPORT_WRONG_CHANNEL"},
      {"HID page 9", M{M::ReliableInput{1, ev(1, 0, P{P::Key{K::hid(9, 1), true}})}},
       "HID 物理键编码无效"},
      {"HID usage 0", M{M::ReliableInput{1, ev(1, 0, P{P::Key{K::hid(7, 0), true}})}},
       "HID 物理键编码无效"},
      {"257 keys", M{M::ReliableInput{1, ev(1, 0, P{P::StateSync{keys, {}, {}}})}},
       "状态同步项目过多"},
      {"6 buttons", M{M::ReliableInput{1, ev(1, 0, P{P::StateSync{{}, six, {}}})}},
       "状态同步项目过多"},
      {"mixed encodings",
       M{M::ReliableInput{
           1, ev(1, 0, P{P::StateSync{{K::hid(7, 4), K::windows_scan(0x1E, false)}, {}, {}}})}},
       "状态同步不能混用 HID 与 Windows 扫描码"},
      {"mixed encodings, scan first",
       M{M::ReliableInput{
           1, ev(1, 0, P{P::StateSync{{K::windows_scan(0x1E, false), K::hid(7, 4)}, {}, {}}})}},
       "状态同步不能混用 HID 与 Windows 扫描码"},
      {"bad HID in sync",
       M{M::ReliableInput{1, ev(1, 0, P{P::StateSync{{K::hid(7, 4), K::hid(3, 4)}, {}, {}}})}},
       "HID 物理键编码无效"},
      {"handoff text over 65535 bytes", M{M::HandoffResult{1, true, std::string(65536, 'x')}},
       "未知控制帧类型 43"},
      {"handoff text not UTF-8", M{M::HandoffResult{1, true, "\xff"}}, "交接错误消息无效"},
      {"handoff epoch 0", M{M::HandoffBegin{0, EdgeDirection::Top, 0}}, "交接位置或代次无效"},
      {"handoff position", M{M::HandoffBegin{1, EdgeDirection::Top, 1000001}},
       "交接位置或代次无效"},
      {"boundary epoch 0", M{M::PointerBoundary{0, EdgeDirection::Top, 0}}, "交接位置或代次无效"},
      {"clipboard over 2 MiB", M{M::ClipboardText{std::string(MAX_FRAME_PAYLOAD + 1, 'a')}},
       "控制帧超过大小限制"},
      {"clipboard not UTF-8", M{M::ClipboardText{"a\xc3"}}, "剪贴板内容不是有效 UTF-8 文本"},
      {"file offer not UTF-8", M{M::FileOffer{"\xff"}}, "FileOffer 不是有效 UTF-8"},
      {"file delete not UTF-8", M{M::FileDelete{"\xff"}}, "FileDelete 不是有效 UTF-8"},
      {"unset platform",
       M{M::RuntimeSummary{{RuntimePlatform::Unset, RuntimeArchitecture::X86_64, false, false}}},
       "对端平台编码无效"},
      {"unset architecture",
       M{M::RuntimeSummary{{RuntimePlatform::Macos, RuntimeArchitecture::Unset, false, false}}},
       "对端架构编码无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = encode_frame(c.message);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), ControlError::protocol(c.error));
  }
  // The largest payloads that fit still encode and decode.
  for (const ControlMessage& m : {M{M::HandoffResult{1, false, std::string(65535, 'x')}},
                                  M{M::ClipboardText{std::string(MAX_FRAME_PAYLOAD, 'a')}}}) {
    auto frame = encode_frame(m);
    ASSERT_TRUE(frame) << frame.error().debug();
    auto decoded = decode_whole(*frame);
    ASSERT_TRUE(decoded) << decoded.error().debug();
    EXPECT_EQ(*decoded, m);
  }
}

struct NormalizeCase {
  const char* name;
  P payload;
  bool use_hid;
  std::optional<P> expected;
  const char* error;
};

TEST(ControlCodec, NormalizeConvertsKeysToTheNegotiatedEncoding) {
  const NormalizeCase cases[] = {
      {"scan to hid", P{P::Key{K::windows_scan(0x1E, false), true}}, true,
       P{P::Key{K::hid(7, 4), true}}, nullptr},
      {"hid kept", P{P::Key{K::hid(12, 0xE2), false}}, true, P{P::Key{K::hid(12, 0xE2), false}},
       nullptr},
      {"media scan to hid", P{P::Key{K::windows_scan(0x20, true), true}}, true,
       P{P::Key{K::hid(12, 0xE2), true}}, nullptr},
      {"hid to scan", P{P::Key{K::hid(7, 0xE4), true}}, false,
       P{P::Key{K::windows_scan(0x1D, true), true}}, nullptr},
      {"scan kept", P{P::Key{K::windows_scan(0x7F, true), true}}, false,
       P{P::Key{K::windows_scan(0x7F, true), true}}, nullptr},
      {"bad hid page", P{P::Key{K::hid(9, 1), true}}, true, std::nullopt,
       "物理键 Hid { usage_page: 9, usage: 1 } 无法转换为协商后的键盘编码"},
      {"unknown scan", P{P::Key{K::windows_scan(0x5B, false), true}}, true, std::nullopt,
       "物理键 WindowsScan { scan_code: 91, extended: false } 无法转换为协商后的键盘编码"},
      {"pause has no scan code", P{P::Key{K::hid(7, 0x48), true}}, false, std::nullopt,
       "物理键 Hid { usage_page: 7, usage: 72 } 无法转换为协商后的键盘编码"},
      {"sync",
       P{P::StateSync{{K::hid(7, 0xE1), K::hid(7, 0x39)},
                      {PointerButton::Back},
                      LockState{true, false, false}}},
       false,
       P{P::StateSync{{K::windows_scan(0x2A, false), K::windows_scan(0x3A, false)},
                      {PointerButton::Back},
                      LockState{true, false, false}}},
       nullptr},
      {"sync fails on its first bad key",
       P{P::StateSync{{K::hid(7, 4), K::hid(7, 0x48), K::hid(7, 0x7C)}, {}, {}}}, false,
       std::nullopt, "物理键 Hid { usage_page: 7, usage: 72 } 无法转换为协商后的键盘编码"},
      {"button unchanged", P{P::PointerButton{PointerButton::Right, true}}, true,
       P{P::PointerButton{PointerButton::Right, true}}, nullptr},
      {"motion unchanged", P{P::PointerMove{-1, 1}}, false, P{P::PointerMove{-1, 1}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = normalize_input_event(ev(9, 77, c.payload), c.use_hid);
    if (c.expected) {
      ASSERT_TRUE(out) << out.error().debug();
      EXPECT_EQ(*out, ev(9, 77, *c.expected));
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), ControlError::protocol(c.error));
    }
  }
}

TEST(ControlError, DisplayAndDebugTexts) {
  EXPECT_EQ(ControlError::transport("reset").display(), "ERR_TRANSPORT_CONTROL_TRANSPORT: reset");
  EXPECT_EQ(ControlError::protocol("x").display(), "ERR_TRANSPORT_CONTROL_FRAME: x");
  EXPECT_EQ(ControlError::injection("y").display(), "ERR_TRANSPORT_INJECTION: y");
  EXPECT_EQ(ControlError::backpressure().display(), "ERR_TRANSPORT_QUEUE_FULL");
  EXPECT_EQ(ControlError::transport("reset").debug(), "Transport(reset)");
  EXPECT_EQ(ControlError::protocol("x").debug(), "Protocol(x)");
  EXPECT_EQ(ControlError::injection("y").debug(), "Injection(y)");
  EXPECT_EQ(ControlError::backpressure().debug(), "Backpressure");
}

}  // namespace
}  // namespace control
