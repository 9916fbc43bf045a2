#pragma once
// The platform and architecture a peer reports about itself.

#include <cstdint>
#include <optional>
#include <string_view>

namespace protocol {

/// Operating system of a machine. `Unset` means nobody told us; it is never a wire value and
/// is kept apart from `Other`, which a peer does report.
enum class RuntimePlatform : std::uint8_t { Unset, Windows, Macos, Linux, Other };

/// Processor architecture of a machine; `Unset` as for `RuntimePlatform`.
enum class RuntimeArchitecture : std::uint8_t { Unset, X86_64, Aarch64, X86, Arm, Other };

/// The name the status views print ("windows", "macos", "linux", "other"); none for `Unset`.
std::optional<std::string_view> platform_name(RuntimePlatform platform);
/// The name the status views print ("x86_64", "aarch64", "x86", "arm", "other"); none for
/// `Unset`.
std::optional<std::string_view> architecture_name(RuntimeArchitecture architecture);

}  // namespace protocol
