#pragma once
// The displays' logical bounds with their physical pixel rectangles, read on every local
// pointer move (capture) and every injected one (injector). Refreshed by the topology query,
// and from the system on a miss.

#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.hpp"
#include "protocol/rect.hpp"

namespace topology {

/// One display of the cache.
struct DisplayGeometry {
  double x = 0;  // bounds in points
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1;  // pixels per point
  std::int32_t physical_x = 0;
  std::int32_t physical_y = 0;
  std::uint32_t physical_width = 0;
  std::uint32_t physical_height = 0;
  bool operator==(const DisplayGeometry&) const = default;
};

/// At most this many displays are read from the system.
inline constexpr std::uint32_t MAX_DISPLAYS = 32;

/// Rounds half away from zero and saturates to the i32 range; NaN gives 0.
std::int32_t round_to_i32(double value);

/// The shortest decimal form of a double ("2" for 2.0, "1.5" for 1.5).
std::string shortest_decimal(double value);

/// The display cache of one desktop; the program keeps one. Thread-safe.
class DisplayCache {
 public:
  explicit DisplayCache(std::shared_ptr<platform::Desktop> desktop);

  /// Replaces both lists whole, geometry first.
  void replace(std::vector<DisplayGeometry> geometry);
  std::vector<DisplayGeometry> geometry() const;
  std::vector<protocol::Rect> rects() const;

  /// A logical point in physical pixels, through the display that contains it (one point of
  /// slack); refreshes from the system on a miss. Never fails.
  std::pair<std::int32_t, std::int32_t> display_for_logical_point(double x, double y);

  /// The nearest point on a display, in points; the cache is refreshed when empty. Errors
  /// "invalid pointer coordinates" and "display geometry unavailable".
  std::expected<std::pair<double, double>, std::string> clamp_to_displays(double x, double y);

  /// The active displays read afresh with the system's own scale, or the enumeration error.
  std::expected<std::vector<DisplayGeometry>, std::string> enumerate() const;

  /// The active displays' bounds in the system's order, unsorted; does not touch the cache.
  std::expected<std::vector<protocol::Rect>, std::string> active_display_bounds() const;

  const std::shared_ptr<platform::Desktop>& desktop() const { return desktop_; }

 private:
  std::shared_ptr<platform::Desktop> desktop_;
  // Never held together: a writer releases the first before taking the second, so a reader may
  // briefly see new geometry beside old rectangles.
  mutable std::shared_mutex geometry_mutex_;
  std::vector<DisplayGeometry> geometry_;
  mutable std::shared_mutex rects_mutex_;
  std::vector<protocol::Rect> rects_;
};

}  // namespace topology
