#pragma once
// The one error type of pairing and of the trusted device store.

#include <expected>
#include <string>

namespace pairing {

struct PairingError {
  enum class Kind { io, noise, json, identity, protocol, trusted_store, unavailable };
  Kind kind;
  std::string detail;  // the payload's own display text

  /// "ERR_PAIRING_IO: ...", "ERR_TRUSTED_STORE: ..." and so on.
  std::string display() const;

  static PairingError io(std::string d) { return {Kind::io, std::move(d)}; }
  static PairingError noise(std::string d) { return {Kind::noise, std::move(d)}; }
  static PairingError json(std::string d) { return {Kind::json, std::move(d)}; }
  static PairingError identity(std::string d) { return {Kind::identity, std::move(d)}; }
  static PairingError protocol(std::string d) { return {Kind::protocol, std::move(d)}; }
  static PairingError trusted_store(std::string d) { return {Kind::trusted_store, std::move(d)}; }
  static PairingError unavailable(std::string d) { return {Kind::unavailable, std::move(d)}; }
};

template <typename T>
using PairingResult = std::expected<T, PairingError>;

}  // namespace pairing
