#pragma once
// The list of paired devices, kept in trusted_devices.json in the application data directory.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pairing/error.hpp"
#include "util/json.hpp"

namespace pairing {

/// One trusted device, as stored.
struct StoredTrustedDevice {
  std::string device_id;
  std::string display_name;
  std::string fingerprint;
  std::string public_key;           // 64 lower-case hex characters
  util::u128 paired_at_millis = 0;  // ms since the Unix epoch; another writer may go past 64 bits
};

/// What trusting a key means to its users.
struct TrustedIdentity {
  std::string device_id;
  std::string display_name;
  std::string fingerprint;
  std::array<std::uint8_t, 32> public_key{};
};

/// One trusted device as the page sees it (no key).
struct TrustedDeviceView {
  std::string device_id;
  std::string display_name;
  std::string fingerprint;
  util::u128 paired_at_millis = 0;  // ms since the Unix epoch

  util::OrderedJson to_json() const;
};

/// The trusted device list; shared by reference between pairing, transport and commands.
class TrustedDeviceStore {
 public:
  /// Loads (and repairs) the store of data_dir; a missing file is an empty store.
  static PairingResult<std::shared_ptr<TrustedDeviceStore>> load(
      const std::filesystem::path& data_dir);

  /// The first stored device with this key, or nothing.
  std::optional<TrustedIdentity> trusted_identity(std::span<const std::uint8_t, 32> key) const;
  /// Adds the device or replaces the entry with its device id (moving it to the end).
  PairingResult<StoredTrustedDevice> upsert(std::span<const std::uint8_t, 32> key,
                                            const std::string& display_name,
                                            util::u128 paired_at_millis);
  /// True when entries were removed and saved; false (nothing written) when none matched.
  PairingResult<bool> remove(const std::string& device_id);
  /// Sorted by display name (UTF-8 bytes), stable.
  std::vector<TrustedDeviceView> views() const;

  explicit TrustedDeviceStore(std::filesystem::path path, std::vector<StoredTrustedDevice> list)
      : path_(std::move(path)), devices_(std::move(list)) {}

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;  // guards devices_; held across saves so saves never interleave
  std::vector<StoredTrustedDevice> devices_;
};

namespace store {
/// The file's exact text for a list.
std::string store_file_text(const std::vector<StoredTrustedDevice>& devices);
/// Replaces the file atomically with the list.
PairingResult<void> save_store_file(const std::filesystem::path& path,
                                    const std::vector<StoredTrustedDevice>& devices);
/// The store name rule: 1 to 64 scalar values, no control characters, nothing trimmed.
bool store_name_valid(std::string_view name);
}  // namespace store

}  // namespace pairing
