#include "transport/control/frame_reader.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstring>

namespace control {
namespace {

using M = ControlMessage;

// A receive half holding fixed bytes; it records every read it is asked for.
class FakeStream {
 public:
  explicit FakeStream(std::vector<std::uint8_t> data) : data_(std::move(data)) {}

  asio::awaitable<std::expected<void, std::string>> read_exact(std::span<std::uint8_t> buffer) {
    requests.push_back(buffer.size());
    if (data_.size() - pos_ < buffer.size()) {
      pos_ = data_.size();
      co_return std::unexpected(std::string("stream finished early"));
    }
    std::memcpy(buffer.data(), data_.data() + pos_, buffer.size());
    pos_ += buffer.size();
    co_return std::expected<void, std::string>{};
  }

  std::vector<std::size_t> requests;

 private:
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
};

ControlResult<ControlMessage> read_one(FakeStream& stream) {
  asio::io_context io;
  std::optional<ControlResult<ControlMessage>> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await read_control_frame(stream); },
      asio::detached);
  io.run();
  return std::move(*result);
}

std::vector<std::uint8_t> frame_of(const ControlMessage& m) { return encode_frame(m).value(); }

std::vector<std::uint8_t> header(std::uint8_t type, std::uint32_t length) {
  return {'M',
          'Q',
          'C',
          '1',
          1,
          type,
          static_cast<std::uint8_t>(length >> 24),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}

TEST(ReadControlFrame, ReadsConsecutiveFramesWithoutLosingAlignment) {
  auto data = frame_of(M{M::Heartbeat{1}});
  for (const auto& m : {M{M::FileQuery{}}, M{M::ClipboardText{"hi"}}, M{M::HeartbeatAck{2}}}) {
    auto f = frame_of(m);
    data.insert(data.end(), f.begin(), f.end());
  }
  FakeStream stream(data);
  EXPECT_EQ(read_one(stream), M{M::Heartbeat{1}});
  EXPECT_EQ(read_one(stream), M{M::FileQuery{}});
  EXPECT_EQ(read_one(stream), M{M::ClipboardText{"hi"}});
  EXPECT_EQ(read_one(stream), M{M::HeartbeatAck{2}});
  // An empty payload costs no second read.
  EXPECT_EQ(stream.requests, (std::vector<std::size_t>{10, 8, 10, 10, 2, 10, 8}));
}

TEST(ReadControlFrame, OversizedFrameIsRefusedBeforeItsPayloadIsRead) {
  auto data = header(64, MAX_FRAME_PAYLOAD + 1);
  data.resize(data.size() + 64, 'a');
  FakeStream stream(data);
  EXPECT_EQ(read_one(stream), std::unexpected(ControlError::protocol("控制帧超过大小限制")));
  EXPECT_EQ(stream.requests, std::vector<std::size_t>{10});

  auto full = header(64, MAX_FRAME_PAYLOAD);
  full.resize(full.size() + MAX_FRAME_PAYLOAD, 'a');
  FakeStream big(full);
  auto m = read_one(big);
  ASSERT_TRUE(m) << m.error().debug();
  EXPECT_EQ(std::get<M::ClipboardText>(m->value).text.size(), MAX_FRAME_PAYLOAD);
}

TEST(ReadControlFrame, StreamFailuresAreTransportErrors) {
  auto cut_body = header(48, 8);
  cut_body.resize(cut_body.size() + 3);
  FakeStream short_body(cut_body);
  auto body = read_one(short_body);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().display(), "ERR_TRANSPORT_CONTROL_TRANSPORT: stream finished early");

  FakeStream short_header({'M', 'Q', 'C'});
  EXPECT_EQ(read_one(short_header),
            std::unexpected(ControlError::transport("stream finished early")));

  // A bad payload surfaces the decoder's error.
  auto bad = header(48, 7);
  bad.resize(bad.size() + 7);
  FakeStream bad_stream(bad);
  EXPECT_EQ(read_one(bad_stream), std::unexpected(ControlError::protocol("控制帧负载长度无效")));
}

}  // namespace
}  // namespace control
