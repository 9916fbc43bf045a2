#pragma once
// Small helpers shared by the session table's sources.

#include <string>
#include <string_view>

#include "transport/live.hpp"
#include "transport/metrics/metrics.hpp"

namespace transport::detail {

/// The first 8 characters, as log lines print ids.
inline std::string short_id(std::string_view id) { return std::string(id.substr(0, 8)); }

inline std::uint64_t rtt_micros(const ActiveSession& live) {
  return live.connection ? duration_micros(live.connection->rtt()) : 0;
}

inline QueueDepths depths_of(const ActiveSession& live) {
  return live.control ? live.control->queue_depths() : QueueDepths{};
}

}  // namespace transport::detail
