#include "transport/capability.hpp"

#include <array>
#include <string_view>

namespace transport {

std::vector<std::string> capability_names(std::uint64_t bits) {
  static constexpr std::array<std::string_view, 9> NAMES = {
      "reliable_input",       "pointer_datagram",     "heartbeat",
      "physical_hid_keys",    "peer_runtime_summary", "input_applied_ack",
      "pointer_edge_handoff", "trust_revocation",     "input_lease",
  };
  std::vector<std::string> out;
  for (std::size_t bit = 0; bit < NAMES.size(); ++bit)
    if (bits & (std::uint64_t{1} << bit)) out.emplace_back(NAMES[bit]);
  return out;
}

}  // namespace transport
