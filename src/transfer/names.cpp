#include "transfer/names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/crypto/blake3.hpp"
#include "util/hex.hpp"
#include "util/io.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

namespace transfer {

namespace hash {
namespace {

constexpr std::size_t WINDOW = 1'048'576;
constexpr std::uint64_t TAIL_THRESHOLD = 2'097'152;

// Reads until `want` bytes or the end of the file; a short read alone must not change the hash.
std::expected<std::size_t, int> read_up_to(int fd, std::uint8_t* buf, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

std::expected<std::string, std::string> compute_fast_hash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("ERR_HASH_OPEN: " + util::io_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected("ERR_HASH_METADATA: " + util::io_error_text(errno));
  }
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  crypto::Blake3 hasher;
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(size >> (8 * i));
  hasher.update(std::span<const std::uint8_t>(le, 8));

  std::vector<std::uint8_t> buf(WINDOW);
  auto head = read_up_to(fd, buf.data(), WINDOW);
  if (!head) return std::unexpected("ERR_HASH_READ_HEAD: " + util::io_error_text(head.error()));
  hasher.update(std::span<const std::uint8_t>(buf.data(), *head));

  if (size > TAIL_THRESHOLD) {
    if (::lseek(fd, -static_cast<off_t>(WINDOW), SEEK_END) < 0) {
      return std::unexpected("ERR_HASH_SEEK_TAIL: " + util::io_error_text(errno));
    }
    auto tail = read_up_to(fd, buf.data(), WINDOW);
    if (!tail) return std::unexpected("ERR_HASH_READ_TAIL: " + util::io_error_text(tail.error()));
    hasher.update(std::span<const std::uint8_t>(buf.data(), *tail));
  }
  auto digest = hasher.finalize();
  return util::hex_encode(std::span<const std::uint8_t>(digest));
}

}  // namespace hash

namespace names {

std::string last_plain_component(std::string_view path) {
  // Trailing slashes do not end the name ("dir/" names "dir").
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return {};
  return std::string(last);
}

std::string save_name(std::string_view name) {
  std::string plain = last_plain_component(name);
  if (plain.empty() || std::string_view(plain).ends_with("..")) return "file";
  return cache::sanitize_file_name(plain);
}

StemExt split_stem(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string quoted(std::string_view path) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t start = pos;
    char32_t c = util::utf8_next(path, pos);
    bool invalid = c == 0xFFFD && path.substr(start, pos - start) != "\xEF\xBF\xBD";
    if (invalid) {
      for (std::size_t i = start; i < pos; ++i) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(path[i]));
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (util::is_control_char(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(path.substr(start, pos - start));
        }
    }
  }
  return out + "\"";
}

}  // namespace names

namespace cache {

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    std::size_t start = pos;
    char32_t c = util::utf8_next(name, pos);
    // Beside the characters no file name here may hold, the bidirectional overrides and
    // isolates: they make "invoice\u202Efdp.exe" read as a PDF.
    bool replaced = c <= 0x1F || c == 0x7F || (c >= 0x202A && c <= 0x202E) ||
                    (c >= 0x2066 && c <= 0x2069) || c == '"' || c == '*' || c == '/' || c == ':' ||
                    c == '<' || c == '>' || c == '?' || c == '\\' || c == '|';
    if (replaced) {
      out.push_back('_');
    } else {
      out.append(name.substr(start, pos - start));
    }
  }
  return out;
}

std::string display_name(std::string_view path) {
  std::string name = names::last_plain_component(util::utf8_lossy(path));
  if (name.empty()) name = "unnamed_file";
  name = sanitize_file_name(name);
  std::string_view v = name;
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  v = util::trim_unicode_whitespace(v);
  if (v.empty()) return "unnamed_file";
  return std::string(v);
}

std::expected<std::string, std::string> generate_random_token() {
  auto bytes = util::random_bytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  return util::hex_encode(*bytes);
}

namespace {
bool path_exists(const std::filesystem::path& p) {
  // No file has a path with a NUL in it; the C call would look at the part before it instead,
  // and a search for a free name would never end.
  if (p.native().find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}
}  // namespace

std::filesystem::path generate_unique_filename(const std::filesystem::path& folder,
                                               std::string_view name) {
  const std::string plain = names::save_name(name);
  std::filesystem::path candidate = folder / plain;
  if (!path_exists(candidate)) return candidate;
  auto [stem, extension] = names::split_stem(plain);
  for (std::uint64_t n = 1;; ++n) {
    candidate = folder / (extension ? fmt::format("{} ({}).{}", stem, n, *extension)
                                    : fmt::format("{} ({})", stem, n));
    if (!path_exists(candidate)) return candidate;
  }
}

}  // namespace cache
}  // namespace transfer
