#pragma once
// The report lines of one pointer sender or receiver: offered without waiting, logged one at a
// time on the blocking pool so that a slow log never holds up the pointer path.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/runtime/bounded_queue.hpp"
#include "platform/runtime/runtime.hpp"

namespace pointer {

inline constexpr std::size_t REPORT_CAPACITY = 8;
/// The length of one statistics window, at both ends.
inline constexpr std::chrono::seconds STATS_WINDOW{2};
using Reports = runtime::BoundedQueue<std::string>;

/// Where an empty statistics window that began at `start` begins at `now`: one that ticked on
/// would have restarted at each 2 s mark it passed, and an empty window is nothing but its
/// start. A task that slept through a pause looks here when it wakes.
template <class TimePoint>
TimePoint idle_window_start(TimePoint start, TimePoint now) {
  if (now - start < STATS_WINDOW) return start;
  return start + STATS_WINDOW * ((now - start) / STATS_WINDOW);
}

/// Puts the line in without waiting; a full or closed channel drops it and counts it.
inline void offer(Reports& reports, std::string line, std::uint64_t* dropped) {
  if (!reports.try_send(std::move(line)) && dropped != nullptr) ++*dropped;
}

/// Logs "connection={} platform=macos {line}" under "transport.pointer" until the channel is
/// closed and empty.
asio::awaitable<void> report_relay(std::shared_ptr<Reports> reports, std::uint64_t connection,
                                   runtime::Runtime* rt);

}  // namespace pointer
