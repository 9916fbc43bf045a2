#pragma once
// File and error-text helpers shared by every service that owns a file.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace util {

/// "<strerror text> (os error N)".
std::string io_error_text(int errno_value);

/// Replaces `path` with `bytes` atomically: temporary file in the same folder, fsync, rename,
/// fsync of the folder. The mode is applied to the new file even when an old file had another.
/// On failure the old file is untouched and the temporary file is removed.
std::expected<void, std::string> atomic_write_file(const std::filesystem::path& path,
                                                   std::string_view bytes, mode_t mode = 0644);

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

}  // namespace util
