#pragma once
// The front end's own log records (renderer.log) and the recent-logs text for feedback.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace diagnostics {

/// One record sent by the page.
struct AmbrionPayload {
  std::string level;
  std::string module;
  std::optional<std::string> method;
  std::string message;
  std::optional<util::Json> data;   // null counts as absent
  std::optional<util::Json> error;  // null counts as absent
  std::optional<std::string> user_id;
  std::optional<std::string> tenant_id;
  std::optional<std::uint32_t> window_id;
  std::optional<std::uint64_t> created_at;  // ms
};

/// Decodes an object (any key order, unknown keys ignored) or an array of exactly ten
/// elements in field order.
std::expected<AmbrionPayload, std::string> decode_ambrion_payload(const util::Json& value);

/// Same from JSON text; a key given twice in the payload object is refused by name.
std::expected<AmbrionPayload, std::string> parse_ambrion_payload(std::string_view json_text);

/// The renderer record "[time] [LEVEL] [module][ [method]] message[ err=..| data=..]\n".
std::string format_renderer_record(const AmbrionPayload& payload, std::string_view timestamp);

/// Appends one record to the renderer log; a record that cannot be written is dropped.
void ambrion_write(const AmbrionPayload& payload);

/// The recent-logs text of the log folder `dir` (its app/ and renderer/ files).
std::expected<std::string, std::string> read_recent_logs(const std::filesystem::path& dir);

/// The current app.log and renderer.log, each cut to its last 256 KiB, under their headers;
/// "No active log files found in directory" when both are missing, unreadable or blank.
std::expected<std::string, std::string> ambrion_read_recent_logs();

/// Bytes of each file the recent-logs text keeps.
inline constexpr std::size_t RECENT_LOG_BYTES = 256 * 1024;

}  // namespace diagnostics
