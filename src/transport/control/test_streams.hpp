#pragma once
// In-memory control streams for tests: the writer can be stalled or failed, the reader sees
// the end when the test says so.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/notify.hpp"
#include "transport/control/streams.hpp"

namespace control::testing {

/// One direction of an in-memory stream. The test can stall the writer, fail its writes or
/// end the stream for the reader.
class MemoryPipe {
 public:
  asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> data) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (failure_ || ended_) {
          write_waiting_ = false;
          co_return std::unexpected(failure_.value_or(std::string("stream ended")));
        }
        if (!stalled_) {
          buffer_.insert(buffer_.end(), data.begin(), data.end());
          ++writes_;
          write_waiting_ = false;
          break;
        }
        write_waiting_ = true;
      }
      co_await unstalled_.notified();
    }
    readable_.notify_one();
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<void, std::string>> read_exact(std::span<std::uint8_t> out) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (buffer_.size() >= out.size()) {
          std::copy_n(buffer_.begin(), out.size(), out.begin());
          buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(out.size()));
          co_return std::expected<void, std::string>{};
        }
        if (ended_) co_return std::unexpected(std::string("stream ended by peer"));
      }
      co_await readable_.notified();
    }
  }

  /// Writes wait from now on until unstall().
  void stall() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
  }
  void unstall() {
    {
      std::lock_guard lock(mutex_);
      stalled_ = false;
    }
    unstalled_.notify_one();
  }
  /// The waiting write and every later one fail with `text`.
  void fail_writes(std::string text) {
    {
      std::lock_guard lock(mutex_);
      failure_ = std::move(text);
    }
    unstalled_.notify_one();
  }
  /// The reader sees the end once the buffer is drained; writes fail.
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    readable_.notify_one();
    unstalled_.notify_one();
  }
  /// Whether a write is waiting on the stall now.
  bool write_waiting() const {
    std::lock_guard lock(mutex_);
    return write_waiting_;
  }
  /// Writes that went through.
  std::size_t writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> buffer_;
  bool ended_ = false;
  bool stalled_ = false;
  bool write_waiting_ = false;
  std::size_t writes_ = 0;
  std::optional<std::string> failure_;
  runtime::Notify readable_;
  runtime::Notify unstalled_;
};

class MemorySendStream final : public ControlSendStream {
 public:
  explicit MemorySendStream(std::shared_ptr<MemoryPipe> pipe) : pipe_(std::move(pipe)) {}
  asio::awaitable<std::expected<void, std::string>> write_all(
      std::span<const std::uint8_t> data) override {
    co_return co_await pipe_->write_all(data);
  }

 private:
  std::shared_ptr<MemoryPipe> pipe_;
};

class MemoryRecvStream final : public ControlRecvStream {
 public:
  explicit MemoryRecvStream(std::shared_ptr<MemoryPipe> pipe) : pipe_(std::move(pipe)) {}
  asio::awaitable<std::expected<void, std::string>> read_exact(
      std::span<std::uint8_t> buffer) override {
    co_return co_await pipe_->read_exact(buffer);
  }

 private:
  std::shared_ptr<MemoryPipe> pipe_;
};

/// Both directions of one in-memory control stream.
struct MemoryLink {
  std::shared_ptr<MemoryPipe> a_to_b = std::make_shared<MemoryPipe>();
  std::shared_ptr<MemoryPipe> b_to_a = std::make_shared<MemoryPipe>();
  ControlStreams a_side() const {
    return {std::make_unique<MemorySendStream>(a_to_b), std::make_unique<MemoryRecvStream>(b_to_a)};
  }
  ControlStreams b_side() const {
    return {std::make_unique<MemorySendStream>(b_to_a), std::make_unique<MemoryRecvStream>(a_to_b)};
  }
};

/// A connection whose one control stream is a MemoryLink; records closes.
class MemoryConnection final : public ControlConnection {
 public:
  MemoryConnection(std::shared_ptr<MemoryLink> link, bool a_side)
      : link_(std::move(link)), a_side_(a_side) {}
  asio::awaitable<std::expected<ControlStreams, std::string>> open_control_stream() override {
    co_return a_side_ ? link_->a_side() : link_->b_side();
  }
  asio::awaitable<std::expected<ControlStreams, std::string>> accept_control_stream() override {
    co_return a_side_ ? link_->a_side() : link_->b_side();
  }
  void close(std::uint64_t code, std::string_view reason) override {
    {
      std::lock_guard lock(mutex_);
      closes_.emplace_back(code, std::string(reason));
    }
    link_->a_to_b->end();
    link_->b_to_a->end();
  }
  std::vector<std::pair<std::uint64_t, std::string>> closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
  }

 private:
  std::shared_ptr<MemoryLink> link_;
  bool a_side_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::string>> closes_;
};

}  // namespace control::testing
