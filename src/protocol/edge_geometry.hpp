#pragma once
// The exposed parts of the display edges and where a pointer push crosses them. Pure
// arithmetic on points; both the controller's edge sharing and the controlled side's pointer
// handoff use it.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/edge_direction.hpp"
#include "protocol/rect.hpp"

namespace protocol {

/// One exposed piece of one display edge.
struct EdgeSegment {
  EdgeDirection direction = EdgeDirection::Left;
  /// The edge line across the edge: x (left), x + width - 1 (right), y (top), y + height - 1
  /// (bottom).
  double normal = 0;
  /// The usable extent along the edge (y for left and right, x for top and bottom), already
  /// shrunk by the margin.
  double start = 0;
  double end = 0;
  /// The position of the segment's display in the rectangle list given to exposed_segments.
  std::size_t monitor_index = 0;
  bool operator==(const EdgeSegment&) const = default;
};

/// The parts of the `direction` edges of `rects` that no neighbouring display touches, each
/// shrunk by `margin` at both ends, sorted by start, normal, then monitor index. Errors
/// "invalid or empty display geometry", "invalid display rectangle", "overlapping or mirrored
/// displays are not supported", "no usable exposed display edge".
std::expected<std::vector<EdgeSegment>, std::string> exposed_segments(std::span<const Rect> rects,
                                                                      EdgeDirection direction,
                                                                      double margin);

/// Where a pointer push leaves through one side's segments.
struct EdgeCrossing {
  std::size_t index = 0;  // of the hit segment in the list
  double ratio = 0;       // along the concatenated segments, 0..1
  bool operator==(const EdgeCrossing&) const = default;
};

/// The first segment that the move (dx, dy) from (x, y) pushes out through: the pointer sits
/// on the display side of the edge line within `tolerance`, moves outward, and its coordinate
/// along the edge lies in [start, end). Allocates nothing.
std::optional<EdgeCrossing> crossing_ratio(std::span<const EdgeSegment> segments, double x,
                                           double y, double dx, double dy, double tolerance);

}  // namespace protocol
