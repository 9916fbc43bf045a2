#pragma once
// File and error-text helpers shared by every service that owns a file.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace util {

/// "<strerror text> (os error N)".
std::string io_error_text(int errno_value);

/// Replaces `path` with `bytes` atomically: temporary file in the same folder, fsync, rename,
/// fsync of the folder. The mode is applied to the new file even when an old file had another;
/// without one it is 0666 narrowed by the process umask, as for any file the program creates.
/// On failure the old file is untouched and the temporary file is removed.
std::expected<void, std::string> atomic_write_file(const std::filesystem::path& path,
                                                   std::string_view bytes,
                                                   std::optional<mode_t> mode = std::nullopt);

/// Copies `source` to `target` so that `target` is either absent or complete after a crash:
/// the copy goes to a temporary file in the target's folder, is flushed to disk and then
/// renamed. On failure `target` is untouched and the temporary file is removed; the error is
/// io_error_text of the failing call.
std::expected<void, std::string> copy_file_durably(const std::filesystem::path& source,
                                                   const std::filesystem::path& target);

/// Whether `name` is one of the temporary names atomic_write_file and copy_file_durably use:
/// "." + the target's name + "." + 12 lower-case hex digits + ".tmp".
bool is_write_temporary_name(std::string_view name);

/// Deletes from `dir` (not its subfolders) the regular files with a temporary name that were
/// last modified before `older_than`: what writes interrupted by a crash left behind. A missing
/// folder holds none. Answers how many were deleted.
std::size_t remove_stale_write_temporaries(const std::filesystem::path& dir,
                                           std::filesystem::file_time_type older_than);

/// Reads a whole file; the error is io_error_text of the failing call.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);
/// read_file for a secret (a private key): no copy of the contents is left behind in memory
/// the call used; the caller wipes the result when done with it.
std::expected<std::string, std::string> read_secret_file(const std::filesystem::path& path);

/// `mode` narrowed by the process umask (read without changing it), as open(2) would apply.
mode_t with_umask(mode_t mode);

/// Test seam: when set, atomic_write_file fails with this errno after writing the temporary
/// file and before the rename (a crash or full disk at the worst moment).
void set_atomic_write_fault_for_tests(int errno_value);
/// Test seam: when set, copy_file_durably fails with this errno after copying to the temporary
/// file and before the rename.
void set_durable_copy_fault_for_tests(int errno_value);

}  // namespace util
