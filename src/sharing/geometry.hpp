#pragma once
// The edge geometry of the local screen: the exposed segments of each side, where the pointer
// pushes out, where it comes back, and the proximity tests of the edge entry. Pure but for
// current_rectangles and build_layout_geometry, which read the displays.

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/edge_geometry.hpp"
#include "transport/views.hpp"
#include "util/json.hpp"

namespace topology {
class DisplayCache;
}

namespace sharing {

using protocol::crossing_ratio;
using protocol::EdgeCrossing;
using protocol::EdgeDirection;
using protocol::EdgeSegment;
using protocol::exposed_segments;
using protocol::Rect;

/// The margin by which the layout shrinks every exposed segment at both ends.
inline constexpr double LAYOUT_MARGIN = 12.0;

/// One side and its exposed segments.
struct SideSegments {
  EdgeDirection direction = EdgeDirection::Left;
  std::vector<EdgeSegment> segments;
  bool operator==(const SideSegments&) const = default;
};

/// The sorted display rectangles and the sides Left, Right, Top, Bottom in this order.
struct LayoutGeometry {
  std::vector<Rect> rects;
  std::array<SideSegments, 4> sides;
  bool operator==(const LayoutGeometry&) const = default;
};

/// Sorts stably by x, y, width, then height.
void sort_rectangles(std::vector<Rect>& rects);

/// The layout geometry of `rects` (sorted here) with the layout margin; the first side without
/// a usable segment fails the whole geometry with its text.
std::expected<LayoutGeometry, std::string> layout_geometry(std::vector<Rect> rects);

/// The active display rectangles, sorted, or the enumeration error.
std::expected<std::vector<Rect>, std::string> current_rectangles(
    const topology::DisplayCache& displays);

/// layout_geometry of the current displays.
std::expected<LayoutGeometry, std::string> build_layout_geometry(
    const topology::DisplayCache& displays);

/// A point on one side: the chosen segment and the point stepped `inset` inward.
struct EdgePoint {
  EdgeSegment segment;
  double x = 0;
  double y = 0;
};

/// The point at `ratio` (0..1) along the concatenated segments, never beyond end - 1, moved
/// `inset` points inward from the edge line. Error "invalid edge position".
std::expected<EdgePoint, std::string> position_at_ratio(std::span<const EdgeSegment> segments,
                                                        double ratio, double inset);

/// Whether the pointer lies on an exposed edge of any side (within 6 points across, ends
/// included). Allocates nothing.
bool pointer_at_exposed_edge(std::span<const SideSegments> sides, double x, double y);

/// The same test with the extent widened by 12 points at both ends.
bool pointer_near_segment(std::span<const EdgeSegment> segments, double x, double y);

/// Fails with "ERR_PERMISSION_REMOTE_INJECTION" when the peer reported that it cannot inject;
/// a peer without a runtime summary passes.
std::expected<void, std::string> ensure_remote_injection_ready(
    const std::optional<transport::RemoteRuntimeView>& peer);

/// {"x", "y", "width", "height"}; a non-finite number is null.
util::OrderedJson rect_json(const Rect& rect);
/// A JSON number, or null when not finite.
util::OrderedJson finite_number(double value);

}  // namespace sharing
