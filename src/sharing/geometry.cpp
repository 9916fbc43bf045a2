#include "sharing/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include "topology/display_cache.hpp"

namespace sharing {
namespace {

// How far across the edge line the pointer may be and still count as at the edge.
constexpr double EDGE_REACH = 6.0;
// How far past a segment's ends the pointer may be and still count as beside it.
constexpr double NEAR_SLACK = 12.0;

constexpr std::array<EdgeDirection, 4> SIDES = {EdgeDirection::Left, EdgeDirection::Right,
                                                EdgeDirection::Top, EdgeDirection::Bottom};

bool vertical(EdgeDirection direction) {
  return direction == EdgeDirection::Left || direction == EdgeDirection::Right;
}

bool on_segment(const EdgeSegment& s, double x, double y, double slack) {
  const double across = vertical(s.direction) ? x : y;
  const double along = vertical(s.direction) ? y : x;
  return std::abs(across - s.normal) <= EDGE_REACH && s.start - slack <= along &&
         along <= s.end + slack;
}

}  // namespace

void sort_rectangles(std::vector<Rect>& rects) {
  std::stable_sort(rects.begin(), rects.end(), [](const Rect& a, const Rect& b) {
    if (auto c = std::strong_order(a.x, b.x); c != 0) return c < 0;
    if (auto c = std::strong_order(a.y, b.y); c != 0) return c < 0;
    if (auto c = std::strong_order(a.width, b.width); c != 0) return c < 0;
    return std::strong_order(a.height, b.height) < 0;
  });
}

std::expected<LayoutGeometry, std::string> layout_geometry(std::vector<Rect> rects) {
  sort_rectangles(rects);
  LayoutGeometry geometry;
  for (std::size_t i = 0; i < SIDES.size(); ++i) {
    auto segments = exposed_segments(rects, SIDES[i], LAYOUT_MARGIN);
    if (!segments) return std::unexpected(std::move(segments.error()));
    geometry.sides[i] = {SIDES[i], std::move(*segments)};
  }
  geometry.rects = std::move(rects);
  return geometry;
}

std::expected<std::vector<Rect>, std::string> current_rectangles(
    const topology::DisplayCache& displays) {
  auto rects = displays.active_display_bounds();
  if (rects) sort_rectangles(*rects);
  return rects;
}

std::expected<LayoutGeometry, std::string> build_layout_geometry(
    const topology::DisplayCache& displays) {
  auto rects = displays.active_display_bounds();
  if (!rects) return std::unexpected(std::move(rects.error()));
  return layout_geometry(std::move(*rects));
}

std::expected<EdgePoint, std::string> position_at_ratio(std::span<const EdgeSegment> segments,
                                                        double ratio, double inset) {
  if (!std::isfinite(ratio) || ratio < 0.0 || ratio > 1.0 || !std::isfinite(inset) || inset < 0 ||
      segments.empty()) {
    return std::unexpected(std::string("invalid edge position"));
  }
  double total = 0;
  for (const EdgeSegment& s : segments) total += s.end - s.start;
  double target = ratio * total;
  std::size_t chosen = 0;
  for (; chosen + 1 < segments.size(); ++chosen) {
    const double length = segments[chosen].end - segments[chosen].start;
    if (length > target) break;
    target -= length;
  }
  const EdgeSegment& s = segments[chosen];
  const double along = s.start + std::min(target, std::max(s.end - s.start - 1, 0.0));
  EdgePoint point{s, 0, 0};
  switch (s.direction) {
    case EdgeDirection::Left:
      point.x = s.normal + inset;
      point.y = along;
      break;
    case EdgeDirection::Right:
      point.x = s.normal - inset;
      point.y = along;
      break;
    case EdgeDirection::Top:
      point.x = along;
      point.y = s.normal + inset;
      break;
    case EdgeDirection::Bottom:
      point.x = along;
      point.y = s.normal - inset;
      break;
  }
  return point;
}

bool pointer_at_exposed_edge(std::span<const SideSegments> sides, double x, double y) {
  for (const SideSegments& side : sides) {
    for (const EdgeSegment& s : side.segments) {
      if (on_segment(s, x, y, 0.0)) return true;
    }
  }
  return false;
}

bool pointer_near_segment(std::span<const EdgeSegment> segments, double x, double y) {
  return std::any_of(segments.begin(), segments.end(),
                     [&](const EdgeSegment& s) { return on_segment(s, x, y, NEAR_SLACK); });
}

std::expected<void, std::string> ensure_remote_injection_ready(
    const std::optional<transport::RemoteRuntimeView>& peer) {
  if (peer && !peer->injection_ready) {
    return std::unexpected(std::string("ERR_PERMISSION_REMOTE_INJECTION"));
  }
  return {};
}

util::OrderedJson finite_number(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

util::OrderedJson rect_json(const Rect& rect) {
  util::OrderedJson j = util::OrderedJson::object();
  j["x"] = finite_number(rect.x);
  j["y"] = finite_number(rect.y);
  j["width"] = finite_number(rect.width);
  j["height"] = finite_number(rect.height);
  return j;
}

}  // namespace sharing
