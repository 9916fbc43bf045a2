// libFuzzer target for the pairing identity hello reader: a hello that reads must write back
// to JSON that reads as the same hello.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pairing/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pairing::protocol;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto hello = parse_identity(text);
  if (!hello) return 0;
  (void)pairing::protocol::peer_name_valid(hello->display_name);
  auto again = parse_identity(identity_json(*hello));
  if (!again) std::abort();
  if (again->public_key != hello->public_key || again->display_name != hello->display_name ||
      again->signature != hello->signature || again->pairing_code != hello->pairing_code)
    std::abort();
  return 0;
}
