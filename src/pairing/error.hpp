#pragma once
// The one error type of pairing and of the trusted device store.

#include <expected>
#include <string>
#include <string_view>

namespace pairing {

struct PairingError {
  enum class Kind { io, noise, json, identity, protocol, trusted_store, unavailable };
  Kind kind;
  std::string detail;  // the payload's own display text
  /// For the I/O kind: the errno behind it (0 when none), or kUnexpectedEof.
  int os_error = 0;

  static constexpr int kUnexpectedEof = -1;

  /// A socket read or write that ran out of time (timed out, would block).
  bool is_timeout() const;
  /// The peer went away (reset, aborted, not connected, broken pipe, end of stream).
  bool is_closed() const;

  /// "ERR_PAIRING_IO: ...", "ERR_TRUSTED_STORE: ..." and so on.
  std::string display() const;
  /// The user-facing code of the display text (friendly_error_text).
  std::string user_friendly_message() const;

  static PairingError io(std::string d) { return {Kind::io, std::move(d)}; }
  /// The I/O kind with the system's text of errno_value.
  static PairingError io_errno(int errno_value);
  /// The I/O kind for a stream that ended inside a frame.
  static PairingError unexpected_eof();
  static PairingError noise(std::string d) { return {Kind::noise, std::move(d)}; }
  static PairingError json(std::string d) { return {Kind::json, std::move(d)}; }
  static PairingError identity(std::string d) { return {Kind::identity, std::move(d)}; }
  static PairingError protocol(std::string d) { return {Kind::protocol, std::move(d)}; }
  static PairingError trusted_store(std::string d) { return {Kind::trusted_store, std::move(d)}; }
  static PairingError unavailable(std::string d) { return {Kind::unavailable, std::move(d)}; }
};

/// The user-facing code of an error text ("ERR_PAIRING_..."), by the first matching marker.
std::string friendly_error_text(std::string_view text);

template <typename T>
using PairingResult = std::expected<T, PairingError>;

}  // namespace pairing
