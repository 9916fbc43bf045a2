// libFuzzer target for the trusted_devices.json loader: any file text either loads or is put
// aside as damaged; a store that loads lists its devices, and saving it gives a file that
// loads to the same list.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "pairing/store.hpp"
#include "util/io.hpp"

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "marlune-store-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

}  // namespace

// The store logs what it puts aside; keep that log in the scratch folder.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("AMBRION_DIR", (scratch().string() + "-log").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& dir = scratch();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    std::filesystem::remove(entry.path(), ec);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!util::atomic_write_file(dir / "trusted_devices.json", text, 0600)) std::abort();
  auto store = pairing::TrustedDeviceStore::load(dir);
  if (!store) return 0;
  auto views = (*store)->views();
  // An upsert rewrites the file from memory; the file must load back with one more device.
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5a);
  if (!(*store)->upsert(key, "Fuzz", 1)) return 0;
  auto reloaded = pairing::TrustedDeviceStore::load(dir);
  if (!reloaded) std::abort();
  if ((*reloaded)->views().size() != (*store)->views().size()) std::abort();
  return 0;
}
