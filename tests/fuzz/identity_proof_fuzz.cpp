// libFuzzer target for the transport's identity-proof reader: the first four bytes are the
// frame header, the rest the body. A body that reads must encode to a frame whose header
// announces its body and whose body reads as the same proof.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "transport/auth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace transport;
  if (size >= AUTH_FRAME_HEADER_SIZE) {
    auto length = auth_frame_body_length(
        std::span<const std::uint8_t, AUTH_FRAME_HEADER_SIZE>(data, AUTH_FRAME_HEADER_SIZE));
    if (length && (*length == 0 || *length > 1024)) std::abort();
  }
  const std::size_t skip = size >= AUTH_FRAME_HEADER_SIZE ? AUTH_FRAME_HEADER_SIZE : 0;
  std::string_view body(reinterpret_cast<const char*>(data) + skip, size - skip);
  auto proof = parse_identity_proof(body);
  if (!proof) return 0;
  auto frame = encode_auth_frame(*proof);
  if (!frame) return 0;  // a proof too large for one frame is refused when sending
  std::span<const std::uint8_t> bytes(*frame);
  auto announced = auth_frame_body_length(bytes.first<AUTH_FRAME_HEADER_SIZE>());
  if (!announced || *announced != bytes.size() - AUTH_FRAME_HEADER_SIZE) std::abort();
  auto rest = bytes.subspan(AUTH_FRAME_HEADER_SIZE);
  auto again = parse_identity_proof(
      std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  if (!again || again->version != proof->version || again->role != proof->role ||
      again->public_key != proof->public_key || again->nonce != proof->nonce ||
      again->signature != proof->signature)
    std::abort();
  return 0;
}
