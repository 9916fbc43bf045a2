#pragma once
// What the shell is started on: the application's identity, its settings, the embedded page
// with its script hashes, and which shell calls the page may make.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/asset_table.hpp"
#include "util/json.hpp"

namespace platform {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  std::string text() const;
};

/// "2.10.1", "1.0.0-beta.1+abc"; an error for anything else.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

/// Semantic Versioning 2.0.0 precedence: numbers, then a pre-release ranks below its release,
/// identifiers compared one by one; build metadata is ignored.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct ShellSettings {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;   // build only
  std::string dist_dir;  // build only
  std::vector<std::string> icons;
  std::string minimum_system_version;
  std::string content_security_policy;
  util::OrderedJson plugins;  // {"updater": {...}}
};

/// One permission of the catalogue: allows or denies a list of commands of its group.
struct Permission {
  std::string identifier;  // "allow-version"
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::string identifier;  // "default"
  std::vector<std::string> permissions;
};

/// One plugin group ("core:app", "process", ...) with its permissions and sets.
struct PermissionGroup {
  std::string name;
  std::vector<Permission> permissions;
  std::vector<PermissionSet> sets;
};

/// Who may make one shell call: the window labels it is granted to.
struct Grant {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local_origin_only = true;  // only pages of the application's own origin
};

class AccessControl {
 public:
  std::vector<PermissionGroup> catalogue;
  /// Keyed by "plugin:<group without core:>|<command>".
  std::map<std::string, Grant, std::less<>> grants;

  /// Null when allowed; otherwise the refusal text for the page.
  std::optional<std::string> check(std::string_view command, std::string_view window,
                                   bool local_origin) const;
};

struct AppContext {
  ShellSettings config;
  PackageInfo package;
  RgbaImage default_window_icon;
  AssetTable assets;
  AccessControl access;
};

/// One asset as it goes to the page.
struct ServedAsset {
  std::string path;  // the asset that answered
  std::string mime_type;
  std::string body;  // decompressed, or as stored when content_encoding is set
  std::optional<std::string> content_security_policy;  // HTML only
  std::optional<std::string> content_encoding;         // "br": body is the stored Brotli stream
};

/// Serving rules: "/" and unknown paths give the entry page (or "<path>/index.html" when that
/// exists); HTML gets the policy with script hashes and a style nonce. With `brotli_accepted`
/// every asset but HTML (whose nonce is written into it) goes out as stored, Brotli-compressed.
/// Null only when the table has no entry page either, or an asset cannot be decompressed.
std::optional<ServedAsset> serve_asset(const AppContext& context, std::string_view request_path,
                                       std::string_view style_nonce, bool brotli_accepted = false);

/// Whether an Accept-Encoding header value admits "br" (by name or "*", with a weight above 0).
bool accepts_brotli(std::string_view accept_encoding);

/// The Content-Security-Policy header of one HTML page.
std::string page_security_policy(const AppContext& context, std::string_view page_path,
                                 std::string_view style_nonce);

/// A fresh random nonce for one page load (base64, 24 characters), or the entropy source's
/// error.
std::expected<std::string, std::string> fresh_style_nonce();

/// "text/html; charset=utf-8" and friends, by file name extension.
std::string mime_type_for(std::string_view path);

}  // namespace platform
