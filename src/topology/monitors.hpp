#pragma once
// The monitor records of the display list and how the shell's monitors are matched to the
// system's displays. Pure apart from reading the desktop in read_display_records.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "topology/display_cache.hpp"
#include "util/json.hpp"

namespace topology {

/// One monitor as the page sees it, in physical pixels.
struct DisplayMonitor {
  /// "display-" and 16 hex digits, or "monitor-{x}-{y}" without a matching display.
  std::string id;
  std::optional<std::string> name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t work_x = 0;
  std::int32_t work_y = 0;
  std::uint32_t work_width = 0;
  std::uint32_t work_height = 0;
  double scale_factor = 1;  // rounded to 3 decimals
  bool primary = false;
  std::uint16_t rotation_degrees = 0;
  bool operator==(const DisplayMonitor&) const = default;
  util::OrderedJson to_json() const;
};

/// {"monitors": [...]}.
util::OrderedJson topology_json(const std::vector<DisplayMonitor>& monitors);

/// One entry of the system's display list.
struct QuartzDisplay {
  /// The stable id; none when the display reports no UUID.
  std::optional<std::string> id;
  double x = 0;  // bounds in points
  double y = 0;
  double width = 0;
  double height = 0;
  std::uint64_t pixels_wide = 0;
  std::uint64_t pixels_high = 0;
  std::uint32_t number = 0;
  std::uint16_t rotation = 0;  // snapped
  bool operator==(const QuartzDisplay&) const = default;
};

/// "display-" and the first 16 hex digits of the BLAKE3 hash of the UUID bytes.
std::string stable_display_id(std::span<const std::uint8_t, 16> uuid);
/// The id of a display of `desktop`; none when it has no UUID.
std::optional<std::string> stable_display_id(platform::Desktop& desktop, std::uint32_t display);

/// Rounded to whole degrees, then snapped to 0, 90, 180 or 270.
std::uint16_t snap_rotation(double degrees);
/// Rounded half away from zero to 3 decimals.
double round_scale(double scale);

/// The active displays in the system's order (at most 32), or "Quartz active display
/// enumeration failed with code {}".
std::expected<std::vector<QuartzDisplay>, std::string> read_display_records(
    platform::Desktop& desktop);

/// The cache entry of a display with its own scale.
DisplayGeometry quartz_geometry(const QuartzDisplay& display);

/// The monitors in the shell's order, and the cache entries of the matched displays (the
/// shell's scale and rectangle) in the same order.
struct MatchedMonitors {
  std::vector<DisplayMonitor> monitors;
  std::vector<DisplayGeometry> matched;
};

/// A shell monitor takes the nearest display not yet taken when its distance is at most 32.
MatchedMonitors build_display_monitors(std::span<const QuartzDisplay> displays,
                                       std::span<const platform::ShellMonitor> shell,
                                       const std::optional<platform::ShellMonitor>& primary);

/// Stable sort by x, y, width, height, then id.
void sort_monitors(std::vector<DisplayMonitor>& monitors);

/// "event=topology_changed count={} monitors=[id={} rect=({},{} {}x{}) scale={}, ...]".
std::string topology_changed_line(const std::vector<DisplayMonitor>& monitors);

}  // namespace topology
