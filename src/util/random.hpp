#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace util {

/// Fills `out` from getentropy; the error is the system's text when the kernel gives none.
[[nodiscard]] std::expected<void, std::string> fill_random(std::span<std::uint8_t> out);
/// A source of random bytes shaped like fill_random, for services that take theirs as a
/// parameter.
using RandomSource = std::function<std::expected<void, std::string>(std::span<std::uint8_t>)>;
/// `n` bytes from getentropy, or the system's text when the kernel gives none.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t n);

/// Makes every later fill fail with this errno (0 restores the kernel), for tests of the
/// callers' error paths.
void set_random_fault_for_tests(int errno_value);

}  // namespace util
