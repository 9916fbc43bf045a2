#pragma once
// The application log: one entry point for every subsystem, plus the timing lines of start-up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace diagnostics {

/// Version and platform the start line reports (peers and the page expect these values).
inline constexpr std::string_view APP_VERSION = "2.10.1";
inline constexpr std::string_view REPORTED_PLATFORM = "macos";
inline constexpr std::string_view REPORTED_ARCH = "x86_64";

/// Rotation threshold of every log file.
inline constexpr std::uint64_t MAX_LOG_BYTES = 10 * 1024 * 1024;

/// Longest line a log file takes, its line feed not counted: a longer one is cut there and ends
/// with a note of how many bytes were left out, so that no single record can rotate the rest of
/// a log away.
inline constexpr std::size_t MAX_LOG_LINE_BYTES = 8 * 1024;

/// How much of a text that a peer or another host chose (a name, an id, a path, a reason) a log
/// line shows.
inline constexpr std::size_t MAX_REMOTE_TEXT_BYTES = 256;

/// The log folder: AMBRION_DIR (non-empty), then KESTU_LOG_DIR (non-empty), then
/// $XDG_STATE_HOME/Marlune, then $HOME/.local/state/Marlune, then the relative "logs".
/// An empty AMBRION_DIR skips KESTU_LOG_DIR.
std::filesystem::path log_dir();

/// Fixes the log folder (the first call wins), opens the application log, writes the start
/// line and opens the renderer log. Calling it again opens only what is still missing.
std::expected<void, std::string> init();

/// The folder fixed by init, or log_dir() evaluated now when init has not run.
std::filesystem::path current_log_dir();

/// Path of the open application log; empty when it cannot be opened.
std::filesystem::path app_log_path();

/// Writes one record "[time] [INFO] [target] (thread=name) message" to the application log.
/// The message is made valid UTF-8, reduced to one line and masked. Never fails towards its
/// caller and never throws; a record that cannot be written is dropped.
void log_info(std::string_view target, std::string_view message);

/// Prints the message and a line feed to standard output, then logs it under "perf".
void log_perf(std::string_view message);

/// `text` as a log line shows it: unchanged up to `max_bytes`, else its first `max_bytes` bytes
/// or fewer (never half a character) followed by "…(+N bytes)" with the number left out.
std::string clip_remote(std::string_view text, std::size_t max_bytes = MAX_REMOTE_TEXT_BYTES);

/// Every CR and every LF becomes one space (CR LF gives two spaces).
std::string single_line(std::string_view text);

/// Masks every "Bearer " value as "[auth]" and every value after "token=", "access_token=",
/// "secret=", "apiKey=" as "[token]". Case-sensitive; empty values stay as they are.
std::string sanitize_sensitive_data(std::string_view text);

/// "YYYY/MM/DD HH:MM:SS.mmm" of `utc` shifted by `offset_seconds`; offsets beyond +-25:59:59
/// count as 0, and a time that cannot be broken down gives the Unix seconds.
std::string format_ambrion_timestamp(std::chrono::system_clock::time_point utc,
                                     long offset_seconds);

/// The timestamp of the current instant in the local time zone.
std::string now_timestamp();

}  // namespace diagnostics
