#pragma once
// The capability bits a peer announces in its protocol version, and their names.

#include <cstdint>
#include <string>
#include <vector>

namespace transport {

/// Bit positions in the negotiated capability set.
enum class TransportCapability : std::uint8_t {
  reliable_input = 0,
  pointer_datagram = 1,
  heartbeat = 2,
  physical_hid_keys = 3,
  peer_runtime_summary = 4,
  input_applied_ack = 5,
  pointer_edge_handoff = 6,
  trust_revocation = 7,
  input_lease = 8,
};

/// The mask of one capability.
constexpr std::uint64_t capability_bit(TransportCapability c) {
  return std::uint64_t{1} << static_cast<unsigned>(c);
}

/// Names of the set bits 0 to 8 in bit order; unknown higher bits are ignored.
std::vector<std::string> capability_names(std::uint64_t bits);

}  // namespace transport
