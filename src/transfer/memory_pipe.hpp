#pragma once
// An in-memory byte stream for tests of the request and response code: two directions, each a
// buffer that one side writes and finishes and the other reads, with injectable failures.

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/notify.hpp"
#include "transfer/stream.hpp"

namespace transfer::stream::testing {

/// One direction of a pipe.
struct Channel {
  std::mutex mutex;
  std::deque<std::uint8_t> data;
  bool finished = false;
  std::optional<std::uint64_t> stopped;      // stop code asked by the reader
  std::optional<std::string> read_error;     // given to the reader once the data is used up
  std::optional<std::size_t> write_fail_at;  // writes past this many bytes fail
  std::size_t written = 0;
  std::size_t largest_write = 0;  // bytes of the largest single write through a sink
  std::size_t consumed = 0;
  runtime::Notify readable;

  void push(std::string_view bytes) {
    std::lock_guard lock(mutex);
    data.insert(data.end(), bytes.begin(), bytes.end());
    written += bytes.size();
    readable.notify_one();
  }
  void finish() {
    std::lock_guard lock(mutex);
    finished = true;
    readable.notify_one();
  }
  void fail_reads(std::string text) {
    std::lock_guard lock(mutex);
    read_error = std::move(text);
    readable.notify_one();
  }
  std::string contents() {
    std::lock_guard lock(mutex);
    return std::string(data.begin(), data.end());
  }
};

class ChannelSink final : public ByteSink {
 public:
  explicit ChannelSink(std::shared_ptr<Channel> c) : c_(std::move(c)) {}
  asio::awaitable<std::expected<void, std::string>> write_all(
      std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(c_->mutex);
    if (c_->stopped) co_return std::unexpected(std::string("stopped by peer"));
    if (c_->finished) co_return std::unexpected(std::string("stream finished"));
    if (c_->write_fail_at && c_->written + bytes.size() > *c_->write_fail_at) {
      co_return std::unexpected(std::string("write refused"));
    }
    c_->data.insert(c_->data.end(), bytes.begin(), bytes.end());
    c_->written += bytes.size();
    c_->largest_write = std::max(c_->largest_write, bytes.size());
    c_->readable.notify_one();
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<void, std::string>> finish() override {
    std::lock_guard lock(c_->mutex);
    if (c_->finished) co_return std::unexpected(std::string("stream finished"));
    c_->finished = true;
    c_->readable.notify_one();
    co_return std::expected<void, std::string>{};
  }

 private:
  std::shared_ptr<Channel> c_;
};

class ChannelSource final : public ByteSource {
 public:
  explicit ChannelSource(std::shared_ptr<Channel> c) : c_(std::move(c)) {}
  asio::awaitable<std::expected<std::size_t, std::string>> read_some(
      std::span<std::uint8_t> buffer) override {
    for (;;) {
      {
        std::lock_guard lock(c_->mutex);
        if (!c_->data.empty()) {
          std::size_t n = std::min(buffer.size(), c_->data.size());
          std::copy_n(c_->data.begin(), n, buffer.begin());
          c_->data.erase(c_->data.begin(), c_->data.begin() + static_cast<std::ptrdiff_t>(n));
          c_->consumed += n;
          co_return n;
        }
        if (c_->read_error) co_return std::unexpected(*c_->read_error);
        if (c_->finished) co_return std::size_t{0};
      }
      co_await c_->readable.notified();
    }
  }
  asio::awaitable<std::expected<void, std::string>> read_exact(
      std::span<std::uint8_t> buffer) override {
    while (!buffer.empty()) {
      auto n = co_await read_some(buffer);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return std::unexpected(std::string("stream ended early"));
      buffer = buffer.subspan(*n);
    }
    co_return std::expected<void, std::string>{};
  }
  void stop(std::uint64_t code) override {
    std::lock_guard lock(c_->mutex);
    c_->stopped = code;
  }

 private:
  std::shared_ptr<Channel> c_;
};

/// A bidirectional pipe: what the client writes the server reads, and the reverse.
struct Pipe {
  std::shared_ptr<Channel> to_server = std::make_shared<Channel>();
  std::shared_ptr<Channel> to_client = std::make_shared<Channel>();

  ByteStream client() {
    return {std::make_unique<ChannelSink>(to_server), std::make_unique<ChannelSource>(to_client)};
  }
  ByteStream server() {
    return {std::make_unique<ChannelSink>(to_client), std::make_unique<ChannelSource>(to_server)};
  }
};

}  // namespace transfer::stream::testing
