#pragma once
// The device's lasting identity: an Ed25519 key pair plus a small metadata record, and the
// public values derived from the key (device id, fingerprint, 9-digit device code).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace identity {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

/// The one error type of the identity service.
struct IdentityError {
  enum class Kind { io, metadata, random, invalid_key_format, invalid_name };
  Kind kind;
  std::string detail;  // system or reader text; empty for the last two kinds

  /// The display text of the error.
  std::string display() const;

  static IdentityError io(std::string d) { return {Kind::io, std::move(d)}; }
  static IdentityError metadata(std::string d) { return {Kind::metadata, std::move(d)}; }
  static IdentityError random(std::string d) { return {Kind::random, std::move(d)}; }
  static IdentityError invalid_name() { return {Kind::invalid_name, {}}; }
};

template <typename T>
using Result = std::expected<T, IdentityError>;

/// identity.json.
struct IdentityMetadata {
  std::uint32_t schema_version = 1;
  std::string display_name;
  util::u128 created_at_millis = 0;  // ms since the Unix epoch; another writer may go past 64 bits
};

/// The identity view of the commands and of discovery.
struct DeviceIdentityStatus {
  std::string device_id;
  std::string display_name;
  std::string fingerprint;
  std::string device_code;
  util::u128 created_at_millis = 0;  // ms since the Unix epoch

  util::OrderedJson to_json() const;
};

/// Name and public key for pairing and transport proofs.
struct LocalIdentity {
  std::string display_name;
  PublicKey public_key;
};

/// Where the computer's name comes from. The real source reads the desktop's pretty host name
/// ("ComputerName") and the kernel host name ("LocalHostName"); tests inject their own answers.
class ComputerNameSource {
 public:
  virtual ~ComputerNameSource() = default;
  /// The raw answer for "ComputerName" or "LocalHostName", or nullopt when there is none.
  virtual std::optional<std::string> query(std::string_view key) const = 0;
};

/// /etc/machine-info PRETTY_HOSTNAME and gethostname().
const ComputerNameSource& system_name_source();

/// (device id "mq-" + 32 hex, fingerprint "AA:BB:..." of 8 bytes) of a public key.
std::pair<std::string, std::string> derive_device_id(std::span<const std::uint8_t, 32> public_key);
/// The 9-digit device code of a fingerprint text.
std::string derive_device_code(std::string_view fingerprint);
/// Trimmed name of 1 to 64 scalar values without control characters, or invalid_name.
Result<std::string> validate_display_name(std::string_view text);
/// A display name for this computer; "This device" when nothing usable is found.
std::string system_device_name(const ComputerNameSource& source = system_name_source());

struct IdentityState;

/// Owns the identity; copies share one state.
class DeviceIdentityService {
 public:
  /// Loads the identity from data_dir, repairing or replacing damaged files.
  static Result<DeviceIdentityService> load_or_create(
      const std::filesystem::path& data_dir,
      const ComputerNameSource& names = system_name_source());

  Result<DeviceIdentityStatus> status() const;
  Result<DeviceIdentityStatus> rename(std::string_view new_name) const;
  /// Pure Ed25519 signature of message.
  Result<Signature> sign(std::span<const std::uint8_t> message) const;
  Result<LocalIdentity> local_identity() const;

 private:
  DeviceIdentityService(std::filesystem::path json_path, std::shared_ptr<IdentityState> state)
      : json_path_(std::move(json_path)), state_(std::move(state)) {}
  std::filesystem::path json_path_;
  std::shared_ptr<IdentityState> state_;
};

/// Serialises identity.json exactly as stored (pretty, two-space indent, no final line break).
std::string metadata_to_text(const IdentityMetadata& metadata);

/// How logs show a device id: its first 11 bytes, or "unknown" when it is shorter or the cut
/// would split a character.
std::string short_device_id(std::string_view device_id);

}  // namespace identity
