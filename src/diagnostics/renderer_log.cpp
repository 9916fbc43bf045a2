#include "diagnostics/renderer_log.hpp"

#include <array>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "diagnostics/log_file.hpp"
#include "util/io.hpp"
#include "util/utf8.hpp"

namespace diagnostics {
namespace fs = std::filesystem;

namespace {

using util::Json;

constexpr std::string_view TYPE_NAME = "struct AmbrionPayload";
constexpr std::array<std::string_view, 10> FIELDS = {"level",    "module",   "method", "message",
                                                     "data",     "error",    "userId", "tenantId",
                                                     "windowId", "createdAt"};

std::string invalid_type(const Json& v, std::string_view expected, std::string_view field) {
  return fmt::format("invalid type: {}, expected {} for field `{}`", util::json_kind_name(v),
                     expected, field);
}

std::expected<std::string, std::string> required_string(const Json* v, std::string_view field) {
  if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", field));
  if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string", field));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_string(const Json* v,
                                                                       std::string_view field) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string", field));
  return std::optional<std::string>(v->get<std::string>());
}

std::optional<Json> optional_value(const Json* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

template <typename T>
std::expected<std::optional<T>, std::string> optional_unsigned(const Json* v,
                                                               std::string_view field) {
  if (v == nullptr || v->is_null()) return std::optional<T>();
  if (!v->is_number_integer()) return std::unexpected(invalid_type(*v, "an integer", field));
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= std::numeric_limits<T>::max()) return std::optional<T>(static_cast<T>(u));
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {} for field `{}`", u,
                                       sizeof(T) == 4 ? "u32" : "u64", field));
  }
  auto i = v->get<std::int64_t>();
  if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max()) {
    return std::optional<T>(static_cast<T>(i));
  }
  return std::unexpected(fmt::format("invalid value: integer `{}`, expected {} for field `{}`", i,
                                     sizeof(T) == 4 ? "u32" : "u64", field));
}

// Decodes from the ten values in field order; nullptr means the key was absent.
std::expected<AmbrionPayload, std::string> decode_fields(const std::array<const Json*, 10>& f) {
  AmbrionPayload p;
  auto level = required_string(f[0], FIELDS[0]);
  if (!level) return std::unexpected(level.error());
  auto module = required_string(f[1], FIELDS[1]);
  if (!module) return std::unexpected(module.error());
  auto method = optional_string(f[2], FIELDS[2]);
  if (!method) return std::unexpected(method.error());
  auto message = required_string(f[3], FIELDS[3]);
  if (!message) return std::unexpected(message.error());
  auto user = optional_string(f[6], FIELDS[6]);
  if (!user) return std::unexpected(user.error());
  auto tenant = optional_string(f[7], FIELDS[7]);
  if (!tenant) return std::unexpected(tenant.error());
  auto window = optional_unsigned<std::uint32_t>(f[8], FIELDS[8]);
  if (!window) return std::unexpected(window.error());
  auto created = optional_unsigned<std::uint64_t>(f[9], FIELDS[9]);
  if (!created) return std::unexpected(created.error());
  p.level = std::move(*level);
  p.module = std::move(*module);
  p.method = std::move(*method);
  p.message = std::move(*message);
  p.data = optional_value(f[4]);
  p.error = optional_value(f[5]);
  p.user_id = std::move(*user);
  p.tenant_id = std::move(*tenant);
  p.window_id = *window;
  p.created_at = *created;
  return p;
}

// The tail of `content` holding at least `keep` bytes, starting on a character boundary.
std::string_view tail_on_boundary(std::string_view content, std::size_t keep) {
  std::size_t start = content.size() - keep;
  while (start > 0 && (static_cast<unsigned char>(content[start]) & 0xC0) == 0x80) --start;
  return content.substr(start);
}

void append_log(std::string& out, const fs::path& file, std::string_view header,
                std::string_view trailer) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  auto content = util::read_file(file);
  if (!content || !util::is_valid_utf8(*content)) return;
  out += header;
  if (content->size() <= RECENT_LOG_BYTES) {
    out += *content;
  } else {
    out += "... [Logs truncated: showing last 256KB] ...\n";
    out += tail_on_boundary(*content, RECENT_LOG_BYTES);
  }
  out += trailer;
}

}  // namespace

std::expected<AmbrionPayload, std::string> decode_ambrion_payload(const Json& value) {
  std::array<const Json*, 10> fields{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
      auto it = value.find(std::string(FIELDS[i]));
      if (it != value.end()) fields[i] = &*it;
    }
  } else if (value.is_array()) {
    if (value.size() != FIELDS.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements",
                                         value.size(), TYPE_NAME, FIELDS.size()));
    }
    for (std::size_t i = 0; i < FIELDS.size(); ++i) fields[i] = &value[i];
  } else {
    return std::unexpected(
        fmt::format("invalid type: {}, expected {}", util::json_kind_name(value), TYPE_NAME));
  }
  return decode_fields(fields);
}

std::expected<AmbrionPayload, std::string> parse_ambrion_payload(std::string_view json_text) {
  // Repeated keys of the payload object itself get the field-specific error below; repeats
  // deeper inside data or error values stay a parse error.
  auto value = util::parse_json_strict(json_text, 1);
  if (!value) return std::unexpected(value.error());
  if (value->is_object()) {
    std::set<std::string> seen;
    std::optional<std::string> repeated;
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::key && depth == 1 && !repeated) {
        std::string key = parsed.get<std::string>();
        if (!seen.insert(key).second) repeated = key;
      }
      return true;
    };
    Json ignored = Json::parse(json_text.begin(), json_text.end(), watch, false);
    (void)ignored;
    if (repeated) return std::unexpected(fmt::format("duplicate field `{}`", *repeated));
  }
  return decode_ambrion_payload(*value);
}

std::string format_renderer_record(const AmbrionPayload& p, std::string_view timestamp) {
  std::string method = p.method ? fmt::format(" [{}]", *p.method) : std::string();
  std::string extra;
  if (p.error) {
    extra = " err=" + util::dump_lossy(*p.error);
  } else if (p.data) {
    extra = " data=" + util::dump_lossy(*p.data);
  }
  return util::utf8_lossy(
      fmt::format("[{}] [{}] [{}]{} {}{}\n", timestamp, util::to_upper_unicode(p.level), p.module,
                  method, sanitize_sensitive_data(p.message), sanitize_sensitive_data(extra)));
}

void ambrion_write(const AmbrionPayload& payload) {
  try {
    LogFile& file = renderer_log_file();
    if (!file.is_open() && !file.open_in(current_log_dir())) return;
    file.write(format_renderer_record(payload, now_timestamp()));
  } catch (...) {
    // A record that cannot be built or written is dropped.
  }
}

std::expected<std::string, std::string> ambrion_read_recent_logs() {
  return read_recent_logs(current_log_dir());
}

std::expected<std::string, std::string> read_recent_logs(const fs::path& dir) {
  std::string out;
  append_log(out, dir / "app" / "app.log", "=== Application Main Process Logs (app.log) ===\n",
             "\n\n");
  append_log(out, dir / "renderer" / "renderer.log", "=== Renderer UI Logs (renderer.log) ===\n",
             "\n");
  if (util::trim_unicode_whitespace(out).empty()) {
    return std::unexpected(std::string("No active log files found in directory"));
  }
  return out;
}

}  // namespace diagnostics
