// libFuzzer target for the pairing decision reader: a decision that reads must write back to
// JSON that reads as the same decision, and its code maps to a known reason or "unknown".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pairing/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pairing::protocol;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto control = parse_control(text);
  if (!control) return 0;
  auto again = parse_control(control_json(*control));
  if (!again) std::abort();
  if (again->confirm != control->confirm || again->code != control->code ||
      again->reason != control->reason)
    std::abort();
  (void)pairing::log_name(pairing::reject_code_from_text(control->code));
  return 0;
}
