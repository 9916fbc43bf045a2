// The runtime-summary body (type 3): the peer's platform, architecture and readiness.
#include "transport/control/codec.hpp"
#include "transport/control/codec_bytes.hpp"

namespace control {
namespace {

using namespace codec_bytes;
using protocol::RuntimeArchitecture;
using protocol::RuntimePlatform;

ControlResult<std::uint8_t> platform_code(RuntimePlatform platform) {
  switch (platform) {
    case RuntimePlatform::Windows:
      return 1;
    case RuntimePlatform::Macos:
      return 2;
    case RuntimePlatform::Linux:
      return 3;
    case RuntimePlatform::Other:
      return 255;
    case RuntimePlatform::Unset:
      break;
  }
  return fail("对端平台编码无效");
}

ControlResult<std::uint8_t> architecture_code(RuntimeArchitecture architecture) {
  switch (architecture) {
    case RuntimeArchitecture::X86_64:
      return 1;
    case RuntimeArchitecture::Aarch64:
      return 2;
    case RuntimeArchitecture::X86:
      return 3;
    case RuntimeArchitecture::Arm:
      return 4;
    case RuntimeArchitecture::Other:
      return 255;
    case RuntimeArchitecture::Unset:
      break;
  }
  return fail("对端架构编码无效");
}

}  // namespace

ControlResult<void> codec_bytes::put_runtime_summary(std::vector<std::uint8_t>& out,
                                                     const RuntimeSummary& summary) {
  auto platform = platform_code(summary.platform);
  if (!platform) return std::unexpected(platform.error());
  auto architecture = architecture_code(summary.architecture);
  if (!architecture) return std::unexpected(architecture.error());
  put_u8(out, *platform);
  put_u8(out, *architecture);
  put_u8(out, static_cast<std::uint8_t>((summary.capture_ready ? 1 : 0) |
                                        (summary.injection_ready ? 2 : 0)));
  put_u8(out, 0);
  return {};
}

ControlResult<RuntimeSummary> decode_runtime_summary(std::span<const std::uint8_t> payload) {
  if (payload.size() != 4) return bad_length();
  if (payload[2] > 3 || payload[3] != 0) return fail("对端运行摘要保留位无效");
  RuntimeSummary summary;
  switch (payload[0]) {
    case 1:
      summary.platform = RuntimePlatform::Windows;
      break;
    case 2:
      summary.platform = RuntimePlatform::Macos;
      break;
    case 3:
      summary.platform = RuntimePlatform::Linux;
      break;
    case 255:
      summary.platform = RuntimePlatform::Other;
      break;
    default:
      return fail("对端平台编码无效");
  }
  switch (payload[1]) {
    case 1:
      summary.architecture = RuntimeArchitecture::X86_64;
      break;
    case 2:
      summary.architecture = RuntimeArchitecture::Aarch64;
      break;
    case 3:
      summary.architecture = RuntimeArchitecture::X86;
      break;
    case 4:
      summary.architecture = RuntimeArchitecture::Arm;
      break;
    case 255:
      summary.architecture = RuntimeArchitecture::Other;
      break;
    default:
      return fail("对端架构编码无效");
  }
  summary.capture_ready = (payload[2] & 1) != 0;
  summary.injection_ready = (payload[2] & 2) != 0;
  return summary;
}

}  // namespace control
