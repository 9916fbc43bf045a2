#pragma once
// Blocking TCP sockets for pairing: addresses, the connected stream with its partial-frame
// buffer, connecting with a time-out, and the listening socket.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pairing/error.hpp"

namespace pairing {

/// An IPv4 or IPv6 address with its port (and scope for link-local IPv6).
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;

  /// "10.0.0.5:24816" or "[fe80::1%3]:24816".
  std::string to_string() const;
  /// Parses "a.b.c.d:port" or "[v6]:port" (scope "%n" or "%name" allowed); nullopt otherwise.
  static std::optional<SocketAddress> parse(std::string_view text);
  /// Parses a bare IP address text with port 0.
  static std::optional<SocketAddress> parse_ip(std::string_view text);
};

/// A connected TCP stream. Owns its descriptor. Reads and writes wait at most their time-out
/// (0 waits without limit) and report running out of it as an I/O error with ETIMEDOUT.
class PairingStream {
 public:
  explicit PairingStream(int fd) : fd_(fd) {}
  PairingStream(PairingStream&& other) noexcept;
  PairingStream& operator=(PairingStream&& other) noexcept;
  PairingStream(const PairingStream&) = delete;
  PairingStream& operator=(const PairingStream&) = delete;
  ~PairingStream();

  int fd() const { return fd_; }
  void close();

  PairingResult<void> set_blocking();
  PairingResult<void> set_nodelay();
  void set_read_timeout(std::chrono::milliseconds t) { read_timeout_ = t; }
  void set_write_timeout(std::chrono::milliseconds t) { write_timeout_ = t; }
  /// No read or write waits past this instant (ETIMEDOUT), whatever its time-out; none clears it.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> d) { deadline_ = d; }

  /// Sends every byte (MSG_NOSIGNAL, EINTR retried).
  PairingResult<void> send_all(std::span<const std::uint8_t> bytes);
  /// Receives what is available, waiting up to the read time-out; 0 bytes means end of stream.
  PairingResult<std::size_t> receive_some(std::span<std::uint8_t> out);

  /// Bytes of a frame that a read time-out interrupted; the next frame read continues them.
  std::vector<std::uint8_t>& pending() { return pending_; }

 private:
  PairingResult<void> wait_for(short events, std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::chrono::milliseconds read_timeout_{0};
  std::chrono::milliseconds write_timeout_{0};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::vector<std::uint8_t> pending_;
};

/// Opens a TCP connection, waiting at most `timeout`; the stream is blocking.
PairingResult<PairingStream> connect_stream(const SocketAddress& address,
                                            std::chrono::milliseconds timeout);

/// Wakes a thread blocked in `ListeningSocket::wait_for_connection` from any thread. Once
/// signalled it stays signalled. Owns its descriptor (an eventfd).
class WakeSignal {
 public:
  /// The error is the system's text.
  static std::expected<WakeSignal, std::string> create();
  WakeSignal(WakeSignal&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  WakeSignal& operator=(WakeSignal&& other) noexcept;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  ~WakeSignal();

  void signal() const;
  int fd() const { return fd_; }

 private:
  explicit WakeSignal(int fd) : fd_(fd) {}
  int fd_ = -1;
};

/// A listening TCP socket (SO_REUSEADDR). Owns its descriptor.
class ListeningSocket {
 public:
  ListeningSocket() = default;
  explicit ListeningSocket(int fd) : fd_(fd) {}
  ListeningSocket(ListeningSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ListeningSocket& operator=(ListeningSocket&& other) noexcept;
  ~ListeningSocket();

  /// Binds and listens; the error is the system's text (io_error_text).
  static std::expected<ListeningSocket, std::string> bind(const SocketAddress& address);
  /// The error is the system's text.
  std::expected<void, std::string> set_nonblocking();
  /// The bound address (with the port the system chose for port 0).
  std::optional<SocketAddress> local_address() const;

  struct Accepted {
    PairingStream stream;
    SocketAddress peer;
  };
  /// One pending connection; the errno on failure (EAGAIN when nothing is pending).
  std::expected<Accepted, int> accept();
  enum class Wake { connection, signalled };
  /// Waits without a time limit until a connection may be pending or `wake` is signalled;
  /// the errno when the wait itself fails.
  std::expected<Wake, int> wait_for_connection(const WakeSignal& wake) const;

  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

}  // namespace pairing
