// libFuzzer target for the transfer cache's manifest reader: any text gives a manifest (a
// damaged one is empty), and both written forms read back as the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transfer/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = transfer::parse_manifest(text);
  auto compact = transfer::parse_manifest(transfer::manifest_to_compact(manifest));
  if (compact.files != manifest.files) std::abort();
  auto pretty = transfer::parse_manifest(transfer::manifest_to_pretty(manifest));
  if (pretty.files != manifest.files) std::abort();
  (void)transfer::read_record(text);
  return 0;
}
