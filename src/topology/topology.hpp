#pragma once
// The local displays as the page sees them: one record per monitor of the desktop shell, matched
// to the system's display list for a stable id and rotation, re-read every 2.5 s. A change is
// logged, handed to the change hook (the sharing service re-checks its routes) and pushed as
// "display-topology-changed".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "topology/display_cache.hpp"
#include "topology/monitors.hpp"
#include "util/clock.hpp"
#include "util/event_sink.hpp"

namespace topology {

/// Told about every new display list; implemented above this layer (the sharing service).
class TopologyChangeHook {
 public:
  virtual ~TopologyChangeHook() = default;
  virtual void reconcile_topology(const std::vector<DisplayMonitor>& monitors) = 0;
};

/// The sorted monitors, or the query's error text.
using TopologyResult = std::expected<std::vector<DisplayMonitor>, std::string>;

/// One full query: the primary monitor, the system's display list (which replaces the cache),
/// the shell's monitors matched against it (the matched displays replace the cache again, with
/// the shell's rectangles) and the sort.
TopologyResult current_topology(DisplayCache& displays);

/// The displays are re-read this often.
inline constexpr std::chrono::milliseconds WATCH_PERIOD{2500};

struct TopologyDeps {
  std::shared_ptr<DisplayCache> displays;
  std::shared_ptr<util::EventSink> events;
  /// The hook as registered now, or null (looked up at each change).
  std::function<std::shared_ptr<TopologyChangeHook>()> change_hook;
  util::Clock* clock = &util::SystemClock::instance();
};

class TopologyService {
 public:
  /// Runs the first query and stores its result; neither logs, emits nor calls the hook.
  explicit TopologyService(TopologyDeps deps);
  /// Stops the watcher at its next tick.
  ~TopologyService();
  TopologyService(const TopologyService&) = delete;
  TopologyService& operator=(const TopologyService&) = delete;

  /// Creates the service and starts its watcher on `executor`. Never fails.
  static std::shared_ptr<TopologyService> start(TopologyDeps deps, asio::any_io_executor executor);

  /// A copy of the last stored result.
  TopologyResult status() const;

  /// The watcher's step: once the period has passed, queries again and, on a change, stores,
  /// logs, tells the hook and emits.
  void tick(std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point next_deadline() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace topology
