#pragma once
// The release manifest the update endpoint serves, and the addresses the updater may fetch.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/app_context.hpp"

namespace updater {

/// The manifest's largest accepted size and the largest package.
constexpr std::size_t MAX_MANIFEST_BYTES = 64 * 1024;
constexpr std::uint64_t MAX_PACKAGE_BYTES = 512ull * 1024 * 1024;

/// This platform's release as the manifest describes it.
struct Release {
  platform::SemanticVersion version;
  std::string version_text;  // as the manifest writes it
  std::string notes;
  std::optional<std::string> date;  // RFC 3339
  std::string url;
  std::uint64_t size = 0;  // bytes
  std::string signature;   // the text of a ".minisig" file
};

/// What reading a manifest can give besides a release.
enum class ManifestError { invalid, no_platform };

struct ManifestProblem {
  ManifestError kind = ManifestError::invalid;
  std::string detail;
};

/// Reads the manifest; `std::nullopt` when its version is not newer than `running` (no update).
/// Only this platform's entry is read and checked; other entries and unknown keys are ignored.
std::expected<std::optional<Release>, ManifestProblem> read_manifest(
    std::string_view body, const platform::SemanticVersion& running, std::string_view platform_key);

/// Every fetched address is https, or http to 127.0.0.1, localhost or [::1]. The error says why.
std::expected<void, std::string> check_fetch_url(std::string_view url);

}  // namespace updater
