#include <fmt/format.h>

#include "identity/identity.hpp"
#include "identity/labels.hpp"
#include "platform/crypto/blake3.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace identity {

std::pair<std::string, std::string> derive_device_id(std::span<const std::uint8_t, 32> public_key) {
  crypto::Blake3 hasher;
  hasher.update(labels::DEVICE_ID);
  hasher.update(public_key);
  auto hash = hasher.finalize();
  std::string id = "mq-" + util::hex_encode(std::span<const std::uint8_t>(hash.data(), 16));
  std::string fingerprint;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i) fingerprint += ':';
    fingerprint += fmt::format("{:02X}", hash[i]);
  }
  return {id, fingerprint};
}

std::string derive_device_code(std::string_view fingerprint) {
  crypto::Blake3 hasher;
  hasher.update(labels::DEVICE_CODE);
  hasher.update(fingerprint);
  auto hash = hasher.finalize();
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | hash[i];
  return fmt::format("{:09}", v % 1'000'000'000ULL);
}

Result<std::string> validate_display_name(std::string_view text) {
  std::string_view trimmed = util::trim_unicode_whitespace(text);
  std::size_t n = util::utf8_scalar_count(trimmed);
  if (n < 1 || n > 64 || util::has_control_char(trimmed)) {
    return std::unexpected(IdentityError::invalid_name());
  }
  return std::string(trimmed);
}

}  // namespace identity
