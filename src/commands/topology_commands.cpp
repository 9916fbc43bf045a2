#include "commands/bodies.hpp"
#include "topology/topology.hpp"

namespace commands {

platform::BridgeResult body_display_topology(Call& c) {
  auto monitors = c.service<topology::TopologyService>()->status();
  if (!monitors) return std::unexpected(std::move(monitors.error()));
  return topology::topology_json(*monitors);
}

}  // namespace commands
