#include "platform/shell/asset_table.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>

#include "platform/crypto/sha256.hpp"
#include "util/base64.hpp"
#include "util/io.hpp"

namespace platform {

void AssetTable::add(std::string path, std::string compressed) {
  files_[std::move(path)] = std::move(compressed);
}

const std::string* AssetTable::find(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  out.reserve(files_.size());
  for (const auto& [path, _] : files_) out.push_back(path);
  return out;
}

std::string script_hash(std::string_view bytes) {
  auto digest = crypto::sha256(bytes);
  return "'sha256-" + util::base64_encode(digest) + "'";
}

std::expected<std::string, std::string> brotli_compress(std::string_view bytes, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return std::unexpected(std::string("brotli compression failed"));
  out.resize(size);
  return out;
}

std::expected<std::string, std::string> brotli_decompress(std::string_view compressed,
                                                          std::size_t max_bytes) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::unexpected(std::string("brotli decoder unavailable"));
  std::string out;
  std::size_t avail_in = compressed.size();
  auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::uint8_t buffer[16384];
  BrotliDecoderResult result;
  do {
    std::size_t avail_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
    if (out.size() > max_bytes) {
      BrotliDecoderDestroyInstance(state);
      return std::unexpected(std::string("brotli data larger than allowed"));
    }
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0)
    return std::unexpected(std::string("damaged brotli data"));
  return out;
}

namespace {

bool iequal_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[pos + i])) != word[i]) return false;
  return true;
}

std::size_t ifind(std::string_view text, std::string_view word, std::size_t from) {
  for (std::size_t i = from; i + word.size() <= text.size(); ++i)
    if (iequal_at(text, i, word)) return i;
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

/// An opening tag found at `start` ("<name"); attribute names are lower-cased.
struct OpenTag {
  std::size_t name_end = 0;  // just past the name
  std::size_t end = 0;       // just past '>'
  std::vector<std::string> attributes;
};

/// Reads the attributes of a tag whose name ends at name_end, honouring quoted values.
OpenTag read_tag(std::string_view html, std::size_t name_end) {
  OpenTag tag;
  tag.name_end = name_end;
  std::size_t i = name_end;
  while (i < html.size() && html[i] != '>') {
    if (is_space(html[i]) || html[i] == '/') {
      ++i;
      continue;
    }
    std::size_t name_start = i;
    while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' &&
           html[i] != '/')
      ++i;
    std::string name(html.substr(name_start, i - name_start));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    tag.attributes.push_back(std::move(name));
    while (i < html.size() && is_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        char quote = html[i++];
        while (i < html.size() && html[i] != quote) ++i;
        if (i < html.size()) ++i;
      } else {
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
      }
    }
  }
  tag.end = i < html.size() ? i + 1 : html.size();
  return tag;
}

bool has_attribute(const OpenTag& tag, std::string_view name) {
  return std::find(tag.attributes.begin(), tag.attributes.end(), name) != tag.attributes.end();
}

/// Is there an element `name` opening at pos ("<name" then a space, '/' or '>')?
bool opens(std::string_view html, std::size_t pos, std::string_view name) {
  if (html[pos] != '<' || !iequal_at(html, pos + 1, name)) return false;
  std::size_t after = pos + 1 + name.size();
  return after < html.size() && (is_space(html[after]) || html[after] == '>' || html[after] == '/');
}

/// Walks the page: calls on_script(tag, text_begin, text_end) for each script element and
/// on_style(tag_start, tag) for each style element; skips comments.
template <class OnScript, class OnStyle>
void walk_html(std::string_view html, OnScript on_script, OnStyle on_style) {
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) return;
    if (html.compare(lt, 4, "<!--") == 0) {
      std::size_t close = html.find("-->", lt + 4);
      if (close == std::string_view::npos) return;
      i = close + 3;
    } else if (opens(html, lt, "script")) {
      OpenTag tag = read_tag(html, lt + 7);
      std::size_t close = ifind(html, "</script", tag.end);
      if (close == std::string_view::npos) close = html.size();
      on_script(tag, tag.end, close);
      i = close;
      if (i < html.size()) i += 8;
    } else if (opens(html, lt, "style")) {
      OpenTag tag = read_tag(html, lt + 6);
      on_style(lt, tag);
      std::size_t close = ifind(html, "</style", tag.end);
      i = close == std::string_view::npos ? html.size() : close + 7;
    } else {
      i = lt + 1;
    }
  }
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  walk_html(
      html,
      [&](const OpenTag& tag, std::size_t begin, std::size_t end) {
        if (!has_attribute(tag, "src")) out.emplace_back(html.substr(begin, end - begin));
      },
      [](std::size_t, const OpenTag&) {});
  return out;
}

std::string mark_style_elements(std::string_view html) {
  std::vector<std::size_t> insert_at;
  walk_html(
      html, [](const OpenTag&, std::size_t, std::size_t) {},
      [&](std::size_t, const OpenTag& tag) {
        if (!has_attribute(tag, "nonce")) insert_at.push_back(tag.name_end);
      });
  std::string out;
  std::size_t from = 0;
  for (std::size_t at : insert_at) {
    out.append(html.substr(from, at - from));
    out += fmt::format(" nonce=\"{}\"", kStyleNoncePlaceholder);
    from = at;
  }
  out.append(html.substr(from));
  return out;
}

namespace {
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool is_html(std::string_view path) { return ends_with(path, ".html") || ends_with(path, ".htm"); }
}  // namespace

std::expected<AssetTable, std::string> build_asset_table(const std::filesystem::path& dir,
                                                         int quality) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return std::unexpected(fmt::format("asset folder {} is not a directory", dir.string()));
  std::vector<std::pair<std::string, fs::path>> files;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string rel = fs::relative(it->path(), dir, ec).generic_string();
    if (ec) break;
    files.emplace_back("/" + rel, it->path());
  }
  if (ec) return std::unexpected(fmt::format("reading {}: {}", dir.string(), ec.message()));
  std::sort(files.begin(), files.end());

  AssetTable table;
  for (const auto& [key, file] : files) {
    auto bytes = util::read_file(file);
    if (!bytes) return std::unexpected(fmt::format("reading {}: {}", file.string(), bytes.error()));
    std::string content = std::move(*bytes);
    if (is_html(key)) {
      content = mark_style_elements(content);
      std::vector<std::string> hashes;
      for (const auto& script : inline_scripts(content))
        if (!script.empty()) hashes.push_back(script_hash(script));
      table.page_script_hashes[key] = std::move(hashes);
    }
    if (ends_with(key, ".js")) table.global_script_hashes.push_back(script_hash(content));
    auto packed = brotli_compress(content, quality);
    if (!packed) return std::unexpected(packed.error());
    table.add(key, std::move(*packed));
  }
  return table;
}

namespace {
std::string cpp_string_literal(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + bytes.size() / 16 * 4 + 2);
  out += '"';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 32 == 0) out += "\"\n    \"";
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  out += '"';
  return out;
}
std::string cpp_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

std::string asset_table_source(const AssetTable& table, std::string_view function_name) {
  std::string out =
      "// Generated from the front-end build; do not edit.\n"
      "#include \"platform/shell/asset_table.hpp\"\n\n"
      "namespace platform {\n\n";
  out += fmt::format("AssetTable {}() {{\n  AssetTable table;\n", function_name);
  for (const auto& path : table.paths()) {
    const std::string& bytes = *table.find(path);
    out += fmt::format("  table.add({}, std::string({},\n    {}));\n", cpp_quoted(path),
                       cpp_string_literal(bytes), bytes.size());
  }
  // Hash lists go through arrays of pointers: g++ 12 warns falsely on pushing literals.
  auto hash_list = [&](std::string_view target, const std::vector<std::string>& hashes) {
    out += "  {\n    static const char* const kHashes[] = {";
    for (const auto& hash : hashes) out += fmt::format("{}, ", cpp_quoted(hash));
    out += "nullptr};\n";
    out += fmt::format(
        "    for (const char* const* h = kHashes; *h; ++h) {}.emplace_back(*h);\n  }}\n", target);
  };
  hash_list("table.global_script_hashes", table.global_script_hashes);
  for (const auto& [page, hashes] : table.page_script_hashes) {
    out += fmt::format("  table.page_script_hashes[{}];\n", cpp_quoted(page));
    hash_list(fmt::format("table.page_script_hashes[{}]", cpp_quoted(page)), hashes);
  }
  out += "  return table;\n}\n\n}  // namespace platform\n";
  return out;
}

}  // namespace platform
