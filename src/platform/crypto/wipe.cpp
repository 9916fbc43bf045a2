#include "platform/crypto/wipe.hpp"

#include <sodium.h>

namespace crypto {

void wipe(void* data, std::size_t len) { sodium_memzero(data, len); }

}  // namespace crypto
