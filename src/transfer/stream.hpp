#pragma once
// One file request per bidirectional stream: the serving side, its error writer and the
// downloading side, over a small byte-stream interface that QUIC streams and an in-memory pipe
// implement.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/runtime/notify.hpp"
#include "util/clock.hpp"
#include "util/event_sink.hpp"

namespace runtime {
class Runtime;
}

namespace transfer {
class TransferCacheService;
}

namespace transfer::stream {

inline constexpr std::string_view LOG_TARGET = "transfer.stream";
inline constexpr std::size_t MAX_REQUEST_LINE = 256;
inline constexpr std::size_t MAX_ERROR_TEXT = 4096;
inline constexpr std::size_t SEND_CHUNK = 256 * 1024;
/// The serving side reads the file this much at a time and sends it in chunks.
inline constexpr std::size_t READ_BUFFER = 1024 * 1024;
inline constexpr std::size_t RECV_CHUNK = 256 * 1024;
inline constexpr std::size_t WRITE_BUFFER = 2 * 1024 * 1024;

/// The sending half of a byte stream. Errors are texts.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual asio::awaitable<std::expected<void, std::string>> write_all(
      std::span<const std::uint8_t> data) = 0;
  /// Ends the stream after what was written.
  virtual asio::awaitable<std::expected<void, std::string>> finish() = 0;
  /// Waits until the peer takes more bytes and answers how many it takes now (at least one),
  /// with up to `ahead` more than it has room for where the stream allows that, so that a
  /// writer reads no more than that ahead of the peer. By default any number, at once.
  virtual asio::awaitable<std::expected<std::uint64_t, std::string>> writable(
      std::uint64_t /*ahead*/) {
    co_return std::numeric_limits<std::uint64_t>::max();
  }
};

/// The receiving half of a byte stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  /// Up to buffer.size() bytes; 0 means the stream ended.
  virtual asio::awaitable<std::expected<std::size_t, std::string>> read_some(
      std::span<std::uint8_t> buffer) = 0;
  /// Fills the buffer; an end before that is an error.
  virtual asio::awaitable<std::expected<void, std::string>> read_exact(
      std::span<std::uint8_t> buffer) = 0;
  /// Asks the peer to stop sending.
  virtual void stop(std::uint64_t code) = 0;
};

struct ByteStream {
  std::unique_ptr<ByteSink> send;
  std::unique_ptr<ByteSource> recv;
};

/// True for exactly 32 lower-case hexadecimal digits.
bool is_file_id(std::string_view id);

/// The partial file beside `target`: its last extension replaced by "part_" and the first 8
/// characters of the id ("report.pdf" gives "report.part_0123abcd").
std::filesystem::path partial_file_path(const std::filesystem::path& target, std::string_view id);

/// What serving needs of the rest of the program; an empty member means "not installed".
struct ServeContext {
  std::function<bool(const asio::ip::address&)> peer_trusted;
  std::function<std::shared_ptr<TransferCacheService>()> cache;
  runtime::Runtime* runtime = nullptr;  // the blocking pool for file reads
};

/// Writes status 0, the text's length and the text, then finishes (a failed finish is ignored).
asio::awaitable<std::expected<void, std::string>> write_error_response(ByteSink& send,
                                                                       std::string_view text);

/// Serves one request; every outcome ends in one log line.
asio::awaitable<void> serve_file_request(std::unique_ptr<ByteSink> send,
                                         std::unique_ptr<ByteSource> recv, asio::ip::address remote,
                                         ServeContext context);

/// The receiving half of a download's cancel signal: fired by a send or by the sender's end.
class CancelReceiver;

/// The sending half; dropping it cancels too.
class CancelSender {
 public:
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&& other) noexcept;
  ~CancelSender() { send(); }
  /// Fires the signal; false when it was fired already or nobody listens any more.
  bool send();

 private:
  struct State;
  friend class CancelReceiver;
  friend std::pair<CancelSender, CancelReceiver> cancel_signal();
  explicit CancelSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class CancelReceiver {
 public:
  CancelReceiver(CancelReceiver&&) noexcept = default;
  CancelReceiver& operator=(CancelReceiver&&) noexcept = default;
  ~CancelReceiver();
  bool fired() const;
  /// Completes once fired; cancellable.
  asio::awaitable<void> wait() const;

 private:
  friend std::pair<CancelSender, CancelReceiver> cancel_signal();
  explicit CancelReceiver(std::shared_ptr<CancelSender::State> s) : state_(std::move(s)) {}
  std::shared_ptr<CancelSender::State> state_;
};

struct CancelSender::State {
  std::atomic<bool> fired{false};
  std::atomic<bool> listening{true};
  runtime::Notify notify;
};

std::pair<CancelSender, CancelReceiver> cancel_signal();

/// What the downloading side knows of the wanted file from the peer's offer.
struct Expected {
  std::uint64_t file_size = 0;
  std::string fast_hash;
};

struct ReceiveRequest {
  std::function<asio::awaitable<std::expected<ByteStream, std::string>>()> open_stream;
  std::string file_id;
  std::filesystem::path target;
  /// True: a file at the target is replaced. False: the next free name is taken instead.
  bool replace_existing = true;
  Expected expected;
  util::EventSink* events = nullptr;  // "transfer-progress" only when given
  runtime::Runtime* runtime = nullptr;
  const util::Clock* clock = nullptr;  // the system clock when null
};

/// One download: request, header, body into the partial file, checks, rename. Answers the saved
/// path (invalid UTF-8 replaced).
asio::awaitable<std::expected<std::string, std::string>> receive_file(ReceiveRequest request,
                                                                      CancelReceiver cancel);

}  // namespace transfer::stream
