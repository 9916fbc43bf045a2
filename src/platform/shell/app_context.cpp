#include "platform/shell/app_context.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <tuple>

#include "util/base64.hpp"
#include "util/random.hpp"

namespace platform {

std::string SemanticVersion::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

namespace {
std::optional<std::uint64_t> parse_number(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}
}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  auto fail = [&] { return std::unexpected(fmt::format("invalid semantic version \"{}\"", text)); };
  SemanticVersion v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build)) return fail();
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre_release)) return fail();
    core = core.substr(0, dash);
  }
  std::size_t d1 = core.find('.');
  std::size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return fail();
  auto major = parse_number(core.substr(0, d1));
  auto minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1));
  auto patch = parse_number(core.substr(d2 + 1));
  if (!major || !minor || !patch) return fail();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

namespace {
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Digit strings of any length: the longer number is larger (no leading zeros in SemVer).
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}
}  // namespace

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
    return c;
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() <=> b.pre_release.empty();
  std::string_view ra = a.pre_release, rb = b.pre_release;
  while (true) {
    std::size_t da = ra.find('.'), db = rb.find('.');
    if (auto c = compare_identifier(ra.substr(0, da), rb.substr(0, db)); c != 0) return c;
    if (da == std::string_view::npos || db == std::string_view::npos)
      return (da != std::string_view::npos) <=> (db != std::string_view::npos);
    ra = ra.substr(da + 1);
    rb = rb.substr(db + 1);
  }
}

std::optional<std::string> AccessControl::check(std::string_view command, std::string_view window,
                                                bool local_origin) const {
  auto refused = [&] { return fmt::format("{} not allowed by ACL", command); };
  auto it = grants.find(command);
  if (it == grants.end()) return refused();
  const Grant& grant = it->second;
  if (grant.local_origin_only && !local_origin) return refused();
  if (std::find(grant.windows.begin(), grant.windows.end(), window) == grant.windows.end())
    return refused();
  return std::nullopt;
}

std::string mime_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

std::expected<std::string, std::string> fresh_style_nonce() {
  auto bytes = util::random_bytes(18);
  if (!bytes) return std::unexpected(bytes.error());
  return util::base64_encode(*bytes);
}

std::string page_security_policy(const AppContext& context, std::string_view page_path,
                                 std::string_view style_nonce) {
  // Directives in their given order; the shell's script-src goes last.
  std::vector<std::pair<std::string, std::string>> directives;
  std::string_view policy = context.config.content_security_policy;
  std::size_t start = 0;
  while (start < policy.size()) {
    std::size_t end = policy.find(';', start);
    std::string_view part = policy.substr(start, end == std::string_view::npos ? end : end - start);
    start = end == std::string_view::npos ? policy.size() : end + 1;
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) continue;
    std::size_t space = part.find(' ');
    directives.emplace_back(
        std::string(part.substr(0, space)),
        space == std::string_view::npos ? "" : std::string(part.substr(space + 1)));
  }
  auto directive = [&](std::string_view name) -> std::string& {
    for (auto& [n, sources] : directives)
      if (n == name) return sources;
    directives.emplace_back(std::string(name), "");
    return directives.back().second;
  };
  auto append = [](std::string& sources, std::string_view source) {
    if (!sources.empty()) sources += ' ';
    sources += source;
  };
  std::string& scripts = directive("script-src");
  if (scripts.find("'self'") == std::string::npos) append(scripts, "'self'");
  for (const auto& hash : context.assets.global_script_hashes) append(scripts, hash);
  if (auto it = context.assets.page_script_hashes.find(page_path);
      it != context.assets.page_script_hashes.end())
    for (const auto& hash : it->second) append(scripts, hash);
  if (!style_nonce.empty()) {
    std::string& styles = directive("style-src");
    if (styles.empty()) append(styles, "'self'");
    append(styles, fmt::format("'nonce-{}'", style_nonce));
  }
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    if (!sources.empty()) out += " " + sources;
  }
  return out;
}

namespace {
bool is_html_path(std::string_view path) {
  return path.ends_with(".html") || path.ends_with(".htm");
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}
}  // namespace

std::optional<ServedAsset> serve_asset(const AppContext& context, std::string_view request_path,
                                       std::string_view style_nonce, bool brotli_accepted) {
  std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
  std::string path = percent_decode(raw);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  const AssetTable& assets = context.assets;
  std::string key;
  if (path != "/" && assets.contains(path)) {
    key = path;
  } else {
    std::string nested = path;
    while (!nested.empty() && nested.back() == '/') nested.pop_back();
    nested += "/index.html";
    key = assets.contains(nested) ? nested : "/index.html";
  }
  const std::string* packed = assets.find(key);
  if (!packed) return std::nullopt;
  if (brotli_accepted && !is_html_path(key))
    return ServedAsset{key, mime_type_for(key), *packed, std::nullopt, "br"};
  auto body = brotli_decompress(*packed);
  if (!body) return std::nullopt;
  ServedAsset out{key, mime_type_for(key), std::move(*body), std::nullopt, std::nullopt};
  if (is_html_path(key)) {
    replace_all(out.body, kStyleNoncePlaceholder, style_nonce);
    out.content_security_policy = page_security_policy(context, key, style_nonce);
  }
  return out;
}

namespace {
std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

/// A coding's weight admits it unless it reads 0 ("q=0", "q=0.000").
bool weight_admits(std::string_view params) {
  std::size_t at = 0;
  while (at < params.size()) {
    std::size_t end = params.find(';', at);
    if (end == std::string_view::npos) end = params.size();
    std::string_view param = trim_spaces(params.substr(at, end - at));
    at = end + 1;
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    std::string_view weight = trim_spaces(param.substr(2));
    return weight.empty() || weight.find_first_not_of("0.") != std::string_view::npos;
  }
  return true;
}
}  // namespace

bool accepts_brotli(std::string_view accept_encoding) {
  // A "br" of its own decides over "*".
  std::optional<bool> named, any;
  std::size_t start = 0;
  while (start < accept_encoding.size()) {
    std::size_t end = accept_encoding.find(',', start);
    if (end == std::string_view::npos) end = accept_encoding.size();
    std::string_view item = accept_encoding.substr(start, end - start);
    start = end + 1;
    std::size_t semicolon = item.find(';');
    std::string_view coding = trim_spaces(item.substr(0, semicolon));
    std::string_view params =
        semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
    if (coding.size() == 2 && (coding[0] | 0x20) == 'b' && (coding[1] | 0x20) == 'r') {
      named = weight_admits(params);
    } else if (coding == "*") {
      any = weight_admits(params);
    }
  }
  return named.value_or(any.value_or(false));
}

}  // namespace platform
