#include "protocol/runtime_kind.hpp"

namespace protocol {

std::optional<std::string_view> platform_name(RuntimePlatform platform) {
  switch (platform) {
    case RuntimePlatform::Windows:
      return "windows";
    case RuntimePlatform::Macos:
      return "macos";
    case RuntimePlatform::Linux:
      return "linux";
    case RuntimePlatform::Other:
      return "other";
    case RuntimePlatform::Unset:
      break;
  }
  return std::nullopt;
}

std::optional<std::string_view> architecture_name(RuntimeArchitecture architecture) {
  switch (architecture) {
    case RuntimeArchitecture::X86_64:
      return "x86_64";
    case RuntimeArchitecture::Aarch64:
      return "aarch64";
    case RuntimeArchitecture::X86:
      return "x86";
    case RuntimeArchitecture::Arm:
      return "arm";
    case RuntimeArchitecture::Other:
      return "other";
    case RuntimeArchitecture::Unset:
      break;
  }
  return std::nullopt;
}

}  // namespace protocol
