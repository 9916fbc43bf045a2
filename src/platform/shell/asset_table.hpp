#pragma once
// The embedded front-end files: every file Brotli-compressed, plus the script hashes that the
// page's content security policy admits.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// The attribute value that build-time HTML processing puts on style elements; replaced by a
/// fresh nonce each time the page is served.
inline constexpr std::string_view kStyleNoncePlaceholder = "__MARLUNE_STYLE_NONCE__";

class AssetTable {
 public:
  /// Adds or replaces one file, given compressed.
  void add(std::string path, std::string compressed);
  /// The compressed bytes, or null.
  const std::string* find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != nullptr; }
  /// Every path, in byte order.
  std::vector<std::string> paths() const;
  std::size_t size() const { return files_.size(); }

  /// "'sha256-<base64>'" of every ".js" file, in path order.
  std::vector<std::string> global_script_hashes;
  /// Per HTML page: the hashes of its non-empty inline scripts, in document order.
  std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

/// "'sha256-" + base64(SHA-256(bytes)) + "'".
std::string script_hash(std::string_view bytes);

std::expected<std::string, std::string> brotli_compress(std::string_view bytes, int quality = 11);
/// Refuses output past max_bytes, so a damaged entry cannot exhaust memory.
std::expected<std::string, std::string> brotli_decompress(std::string_view compressed,
                                                          std::size_t max_bytes = 64u << 20);

/// The text of each inline script element (no src attribute) in document order, comments
/// skipped; empty ones included.
std::vector<std::string> inline_scripts(std::string_view html);

/// Adds the style-nonce placeholder attribute to every style element that has no nonce.
std::string mark_style_elements(std::string_view html);

/// Builds the table from a folder the way the build does: keys "/" + relative path, HTML pages
/// with marked style elements, hashes as described above.
std::expected<AssetTable, std::string> build_asset_table(const std::filesystem::path& dir,
                                                         int quality = 11);

/// The C++ source of a function `platform::AssetTable <function_name>()` returning `table`.
std::string asset_table_source(const AssetTable& table, std::string_view function_name);

}  // namespace platform
