#include "pairing/error.hpp"

#include <fmt/format.h>

namespace pairing {

std::string PairingError::display() const {
  const char* prefix = "";
  switch (kind) {
    case Kind::io:
      prefix = "ERR_PAIRING_IO";
      break;
    case Kind::noise:
      prefix = "ERR_PAIRING_NOISE";
      break;
    case Kind::json:
      prefix = "ERR_PAIRING_JSON";
      break;
    case Kind::identity:
      prefix = "ERR_IDENTITY_UNAVAILABLE";
      break;
    case Kind::protocol:
      prefix = "ERR_PAIRING_PROTOCOL";
      break;
    case Kind::trusted_store:
      prefix = "ERR_TRUSTED_STORE";
      break;
    case Kind::unavailable:
      prefix = "ERR_PAIRING_UNAVAILABLE";
      break;
  }
  return fmt::format("{}: {}", prefix, detail);
}

}  // namespace pairing
