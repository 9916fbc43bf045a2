#pragma once

// QUIC endpoints, connections, streams and datagrams over one UDP socket, with TLS 1.3.
// Every operation of one endpoint runs on that endpoint's strand; the awaitable operations may be
// awaited from any executor and support per-operation cancellation (asio cancellation slots).

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quic {

/// What went wrong; callers turn it into their own texts.
enum class ErrorKind {
  endpoint_closed,        // the endpoint was closed or released
  invalid_argument,       // bad address, empty ALPN list, oversized datagram...
  system,                 // a socket call failed (see `system`)
  tls,                    // TLS set-up or handshake failed on this side (code: TLS alert)
  transport,              // this side detected a QUIC protocol error (code: transport error)
  refused,                // the peer refused the connection attempt
  peer_closed,            // the peer closed with an application code (code, reason)
  peer_error,             // the peer closed with a transport error (code, reason)
  local_closed,           // this side closed the connection (code; the reason is not echoed)
  idle_timeout,           // nothing heard from the peer within the idle timeout
  stateless_reset,        // the peer no longer knows the connection (RFC 9000 section 10.3)
  handshake_timeout,      // the handshake did not complete in time
  stream_reset,           // the peer reset the stream (code)
  stream_stopped,         // the peer asked us to stop sending (code)
  stream_closed,          // this side already finished, reset or stopped the stream
  unexpected_end,         // the stream ended before the requested bytes arrived
  too_long,               // read_to_end exceeded its limit
  datagrams_unsupported,  // datagrams are off on this side or the peer's
  cancelled,              // the operation was cancelled by its caller
};

/// The step of Endpoint::bind that failed, in the order they run.
enum class SetupStep {
  none,           // not a set-up failure, or a bad argument
  server_tls,     // the server credentials refused the certificate or its key
  server_crypto,  // the TLS configuration QUIC needs for the server role (cipher suites)
  client_crypto,  // the TLS configuration of the client role
  socket,         // the UDP socket could not be created (see `system`)
  bind,           // the socket could not be bound (see `system`)
};

/// A structured error: kind, QUIC or TLS code, the peer's reason bytes, the system error and,
/// for Endpoint::bind, the step that failed.
struct Error {
  ErrorKind kind = ErrorKind::transport;
  std::uint64_t code = 0;
  std::string reason;
  std::error_code system;
  SetupStep step = SetupStep::none;
};

/// A short English description (for logs and error details). Contains the reason only when the
/// peer sent it.
std::string describe(const Error& error);

template <class T>
using Result = std::expected<T, Error>;

/// Transport settings of one endpoint, shared by its client and server roles.
struct Settings {
  std::vector<std::string> alpn;  // offered (client) / accepted (server) protocols; mandatory
  std::chrono::milliseconds idle_timeout{10'000};
  std::chrono::milliseconds keep_alive{0};  // 0 = no keep-alive probes
  std::chrono::milliseconds initial_rtt{333};
  std::chrono::milliseconds handshake_timeout{10'000};
  std::uint64_t max_streams_bidi = 100;  // concurrent bidirectional streams the peer may open
  std::uint64_t max_streams_uni = 100;   // concurrent one-way streams the peer may open
  std::uint64_t stream_receive_window = 2 * 1024 * 1024;      // bytes
  std::uint64_t connection_receive_window = 4 * 1024 * 1024;  // bytes
  std::uint64_t send_window = 4 * 1024 * 1024;  // bytes buffered and unacknowledged, per connection
  bool datagrams = false;
  std::size_t datagram_send_queue = 64 * 1024;  // bytes; the oldest are dropped past this
  std::size_t datagram_recv_queue = 64 * 1024;  // bytes; the oldest are dropped past this
  int socket_receive_buffer = 0;                // bytes, 0 = system default; failures ignored
  int socket_send_buffer = 0;                   // bytes, 0 = system default; failures ignored
  // How long the ACK of packets that brought only datagrams may wait for more of them before
  // the next such packet sends it (twice that at most, by the timer); 0: sent at once.
  std::chrono::milliseconds datagram_ack_hold{10};
  // How long the ACK of a small message handed to a waiting reader may wait for that reader's
  // answer, so that both leave in one packet; the reader waiting for more sends it at once.
  // 0: sent at once.
  std::chrono::milliseconds answer_ack_hold{2};
  // Server role: a client's first Initial is answered with a Retry, and only an Initial whose
  // token shows that its sender received that Retry becomes an attempt. A host that sends
  // Initials under another's address never sees the Retry, so it leaves nothing waiting and
  // takes no attempt's place. Costs each new connection one round trip.
  bool validate_address = false;
};

/// A certificate (DER) and its private key (unencrypted PKCS#8 DER), kept in memory only.
struct Certificate {
  std::vector<std::uint8_t> der;
  std::vector<std::uint8_t> private_key;
};

/// A fresh ECDSA P-256 key and a self-signed certificate whose only subject alternative name is
/// `dns_name`, valid from an hour ago for a year, or for the given period.
Result<Certificate> generate_self_signed(std::string_view dns_name);
Result<Certificate> generate_self_signed(std::string_view dns_name,
                                         std::chrono::system_clock::time_point not_before,
                                         std::chrono::system_clock::time_point not_after);

namespace detail {
struct EndpointCore;
struct EndpointHandle;
struct ConnCore;
struct ConnHandle;
struct StreamCore;
struct IncomingCore;
}  // namespace detail

class SendStream;
class RecvStream;
struct BidiStream;

/// A reference-counted connection handle; dropping the last handle (streams hold one too)
/// closes the connection with code 0.
class Connection {
 public:
  Connection() = default;
  explicit operator bool() const { return handle_ != nullptr; }

  /// Waits until the handshake completed (immediately if it has) or failed.
  asio::awaitable<Result<void>> handshake() const;
  asio::awaitable<Result<BidiStream>> open_bidi() const;  // waits for stream credit
  asio::awaitable<Result<BidiStream>> accept_bidi() const;
  asio::awaitable<Result<SendStream>> open_uni() const;  // waits for stream credit
  asio::awaitable<Result<RecvStream>> accept_uni() const;
  /// Queues one datagram; the oldest queued ones are dropped past the send queue size.
  asio::awaitable<Result<void>> send_datagram(std::span<const std::uint8_t> data) const;
  asio::awaitable<Result<std::vector<std::uint8_t>>> recv_datagram() const;
  /// Writes one datagram on the calling thread, at once, when the endpoint is free and the
  /// connection has nothing else waiting to be written; nothing (and nothing sent) otherwise,
  /// and the caller then uses send_datagram. Never blocks and may be called from any thread.
  std::optional<Result<void>> try_send_datagram_now(std::span<const std::uint8_t> data) const;
  /// Largest datagram payload the peer accepts now (0 before the handshake or when off).
  std::size_t max_datagram_size() const;
  /// Keying material exported from the TLS session (RFC 8446 section 7.5).
  asio::awaitable<Result<std::vector<std::uint8_t>>> export_keying_material(
      std::string_view label, std::span<const std::uint8_t> context, std::size_t length) const;
  /// The smoothed RTT estimate; the initial RTT before the first sample, the last one after close.
  std::chrono::nanoseconds rtt() const;
  asio::ip::udp::endpoint remote_endpoint() const;
  /// Posts a CONNECTION_CLOSE with an application code and reason and returns at once.
  void close(std::uint64_t code, std::string_view reason) const;
  /// Why the connection ended, or nothing while it is open.
  std::optional<Error> close_error() const;
  /// Waits until the connection has ended and returns why.
  asio::awaitable<Error> closed() const;

 private:
  friend class Endpoint;
  friend class Incoming;
  friend class SendStream;
  friend class RecvStream;
  friend std::uint64_t timer_wakeups_for_testing(const Connection&);
  friend asio::awaitable<std::uint64_t> unacknowledged_for_testing(const Connection&);
  explicit Connection(std::shared_ptr<detail::ConnHandle> h) : handle_(std::move(h)) {}
  std::shared_ptr<detail::ConnHandle> handle_;
};

/// The sending half of a stream. Dropping it finishes the stream with what was written.
class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();
  std::int64_t id() const;
  /// Queues all of `data`, waiting for room in the send window as often as needed.
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data);
  /// Waits until the stream can take bytes beyond those already written to it, and answers how
  /// many (at least one): what the peer's flow control lets through and, on one stream of the
  /// connection at a time, up to `ahead` more, so that a steady writer has its next bytes
  /// queued when the peer's credit comes. A writer that makes its data on demand asks first and
  /// holds nothing while the peer does not read. Fails as write_all.
  asio::awaitable<Result<std::uint64_t>> writable(std::uint64_t ahead = 0);
  /// Ends the stream after the data written so far.
  asio::awaitable<Result<void>> finish();
  /// Abandons the stream with an application code (RESET_STREAM).
  void reset(std::uint64_t code);

 private:
  friend class Connection;
  void release();
  SendStream(std::shared_ptr<detail::StreamCore> s, Connection c)
      : stream_(std::move(s)), conn_(std::move(c)) {}
  std::shared_ptr<detail::StreamCore> stream_;
  Connection conn_;
};

/// The receiving half of a stream. Dropping it before the end asks the peer to stop (code 0).
class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();
  std::int64_t id() const;
  /// Reads up to `buffer.size()` bytes; 0 means the stream ended.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);
  /// Fills `buffer` completely; unexpected_end if the stream ends first.
  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> buffer);
  /// Reads until the end of the stream; too_long past `limit` bytes.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t limit);
  /// Asks the peer to stop sending (STOP_SENDING) and drops what is buffered.
  void stop(std::uint64_t code);

 private:
  friend class Connection;
  void release();
  RecvStream(std::shared_ptr<detail::StreamCore> s, Connection c)
      : stream_(std::move(s)), conn_(std::move(c)) {}
  std::shared_ptr<detail::StreamCore> stream_;
  Connection conn_;
};

struct BidiStream {
  SendStream send;
  RecvStream recv;
};

/// An incoming connection attempt, before the handshake. Dropping it refuses the attempt.
class Incoming {
 public:
  Incoming() = default;
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();
  asio::ip::udp::endpoint remote_endpoint() const;
  /// Starts the server side of the handshake; await Connection::handshake() next.
  Result<Connection> accept();
  /// Answers with CONNECTION_REFUSED.
  void refuse();

 private:
  friend class Endpoint;
  explicit Incoming(std::shared_ptr<detail::IncomingCore> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::IncomingCore> core_;
};

struct PendingAttempts;  // for the layer's own tests

/// One UDP socket serving the client and the server role. Copies share the endpoint; when the
/// last copy is dropped no more attempts are accepted and the socket closes once the connections
/// have ended.
class Endpoint {
 public:
  Endpoint() = default;
  /// Prepares TLS with `certificate` for the server role and binds the socket; a failure names
  /// its step.
  static Result<Endpoint> bind(asio::any_io_executor executor, const asio::ip::udp::endpoint& local,
                               Settings settings, Certificate certificate);
  asio::ip::udp::endpoint local_endpoint() const;
  /// Starts a connection; await Connection::handshake() for its outcome.
  Result<Connection> connect(const asio::ip::udp::endpoint& remote, std::string_view server_name);
  /// The next incoming attempt, or endpoint_closed. From the first call on the endpoint takes
  /// incoming attempts (before it, they are refused at once); an attempt waits for its accept()
  /// and decision at most the handshake timeout, then it is refused. At most 64 attempts wait,
  /// 8 per source address and 4 MiB of their packets in all; others are refused. With
  /// Settings::validate_address, every attempt has shown that it owns its source address.
  asio::awaitable<Result<Incoming>> accept();
  /// Closes every connection with the code and reason and stops accepting.
  void close_all(std::uint64_t code, std::string_view reason);

 private:
  friend Result<Endpoint> bind_for_testing(asio::any_io_executor, const asio::ip::udp::endpoint&,
                                           Settings, Certificate, bool);
  friend void forget_connections_for_testing(const Endpoint&);
  friend void drop_received_for_testing(const Endpoint&, double, std::uint64_t);
  friend void run_on_strand_for_testing(const Endpoint&, const std::function<void()>&);
  friend std::uint64_t sends_for_testing(const Endpoint&);
  friend std::uint64_t reads_for_testing(const Endpoint&);
  friend asio::awaitable<PendingAttempts> deliver_for_testing(
      const Endpoint&, std::vector<std::vector<std::uint8_t>>, asio::ip::udp::endpoint);
  std::shared_ptr<detail::EndpointHandle> handle_;
};

/// The shape of Endpoint::bind, for callers whose tests stand in for the system.
using Binder = std::function<Result<Endpoint>(asio::any_io_executor, const asio::ip::udp::endpoint&,
                                              Settings, Certificate)>;

}  // namespace quic
