#include "platform/updater/manifest.hpp"

#include <fmt/format.h>
#include <regex>

#include "util/json.hpp"

namespace updater {

namespace {

ManifestProblem invalid(std::string detail) { return {ManifestError::invalid, std::move(detail)}; }

bool is_rfc3339(const std::string& text) {
  static const std::regex pattern(
      R"(^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])[Tt ]([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?([Zz]|[+-]([01]\d|2[0-3]):[0-5]\d)$)");
  return std::regex_match(text, pattern);
}

}  // namespace

std::expected<void, std::string> check_fetch_url(std::string_view url) {
  if (url.starts_with("https://") && url.size() > 8) return {};
  if (!url.starts_with("http://")) return std::unexpected(fmt::format("\"{}\" is not https", url));
  std::string_view rest = url.substr(7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected(fmt::format("\"{}\" carries credentials", url));
  std::string_view host = authority;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return {};
  return std::unexpected(fmt::format("\"{}\" is not https", url));
}

std::expected<std::optional<Release>, ManifestProblem> read_manifest(
    std::string_view body, const platform::SemanticVersion& running,
    std::string_view platform_key) {
  if (body.size() > MAX_MANIFEST_BYTES)
    return std::unexpected(invalid(fmt::format("it is larger than {} bytes", MAX_MANIFEST_BYTES)));
  auto doc = util::parse_json_strict(body);
  if (!doc) return std::unexpected(invalid(doc.error()));
  if (!doc->is_object()) return std::unexpected(invalid("it is not a JSON object"));

  Release release;
  auto version = util::json_string(*doc, "version");
  if (!version) return std::unexpected(invalid(version.error()));
  auto parsed = platform::parse_semantic_version(*version);
  if (!parsed) return std::unexpected(invalid(parsed.error()));
  release.version = *parsed;
  release.version_text = *version;
  if (const util::Json* notes = util::json_optional_member(*doc, "notes")) {
    if (!notes->is_string()) return std::unexpected(invalid("`notes` is not a string"));
    release.notes = notes->get<std::string>();
  }
  if (const util::Json* date = util::json_optional_member(*doc, "date")) {
    if (!date->is_string() || !is_rfc3339(date->get<std::string>()))
      return std::unexpected(invalid("`date` is not an RFC 3339 time"));
    release.date = date->get<std::string>();
  }
  if (platform::compare_precedence(release.version, running) <= 0) return std::nullopt;

  auto platforms = util::json_member(*doc, "platforms");
  if (!platforms) return std::unexpected(invalid(platforms.error()));
  if (!(*platforms)->is_object()) return std::unexpected(invalid("`platforms` is not an object"));
  auto entry = (*platforms)->find(std::string(platform_key));
  if (entry == (*platforms)->end() || entry->is_null())
    return std::unexpected(ManifestProblem{ManifestError::no_platform, std::string(platform_key)});
  if (!entry->is_object())
    return std::unexpected(invalid(fmt::format("`{}` is not an object", platform_key)));
  auto url = util::json_string(*entry, "url");
  if (!url) return std::unexpected(invalid(url.error()));
  if (auto allowed = check_fetch_url(*url); !allowed)
    return std::unexpected(invalid("the package address " + allowed.error()));
  auto size = util::json_u64(*entry, "size");
  if (!size) return std::unexpected(invalid(size.error()));
  if (*size < 1 || *size > MAX_PACKAGE_BYTES)
    return std::unexpected(
        invalid(fmt::format("`size` {} is outside 1 to {} bytes", *size, MAX_PACKAGE_BYTES)));
  auto signature = util::json_string(*entry, "signature");
  if (!signature) return std::unexpected(invalid(signature.error()));
  release.url = *url;
  release.size = *size;
  release.signature = *signature;
  return release;
}

}  // namespace updater
