#pragma once
// The fast file hash and the file-name rules of the share cache.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace transfer {

namespace hash {
/// BLAKE3 of (size as u64 LE ‖ first MiB ‖ last MiB when the file is over 2 MiB), 64 hex digits.
std::expected<std::string, std::string> compute_fast_hash(const std::string& path);
}  // namespace hash

namespace cache {
/// Control characters (U+0000-U+001F, U+007F), the bidirectional overrides and isolates
/// (U+202A-U+202E, U+2066-U+2069) and "*/:<>?\| become "_"; everything else stays.
std::string sanitize_file_name(std::string_view name);
/// The record's display name for an uploaded path; never empty.
std::string display_name(std::string_view path);
/// 16 random bytes as 32 lower-case hex digits, or the entropy source's error.
std::expected<std::string, std::string> generate_random_token();
/// A path inside `folder` at which nothing exists yet ("a (1).txt", ...); creates nothing.
std::filesystem::path generate_unique_filename(const std::filesystem::path& folder,
                                               std::string_view name);
}  // namespace cache

namespace names {
/// The last component of a path when it is a plain name (not "", "." or ".."), else empty.
std::string last_plain_component(std::string_view path);
/// The name a copy is saved under in a folder: the last plain component of `name` ("file"
/// when there is none) with the characters `sanitize_file_name` replaces replaced. A name from
/// a peer cannot leave the folder or hold a NUL.
std::string save_name(std::string_view name);
/// (stem, extension) split at the last dot; a leading dot starts no extension.
struct StemExt {
  std::string stem;
  std::optional<std::string> extension;
};
StemExt split_stem(std::string_view name);
/// A path in double quotes with quotes, backslashes, control characters and invalid bytes
/// escaped, as log lines and error texts show paths.
std::string quoted(std::string_view path);
}  // namespace names

}  // namespace transfer
