#include "protocol/edge_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

namespace protocol {
namespace {

// The facing test's slack: borders closer than this count as touching.
constexpr double TOUCH_SLACK = 0.01;

bool finite_rect(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
         std::isfinite(r.height) && std::isfinite(r.x + r.width) && std::isfinite(r.y + r.height) &&
         r.width > 0 && r.height > 0;
}

bool overlaps(const Rect& a, const Rect& b) {
  return a.x + a.width > b.x && b.x + b.width > a.x && a.y + a.height > b.y && b.y + b.height > a.y;
}

double edge_line(const Rect& r, EdgeDirection direction) {
  switch (direction) {
    case EdgeDirection::Left:
      return r.x;
    case EdgeDirection::Right:
      return r.x + r.width - 1;
    case EdgeDirection::Top:
      return r.y;
    case EdgeDirection::Bottom:
      break;
  }
  return r.y + r.height - 1;
}

bool vertical(EdgeDirection direction) {
  return direction == EdgeDirection::Left || direction == EdgeDirection::Right;
}

// Whether `other` touches the `direction` edge of `self` from outside.
bool faces(const Rect& self, const Rect& other, EdgeDirection direction) {
  switch (direction) {
    case EdgeDirection::Left:
      return std::abs((other.x + other.width) - self.x) < TOUCH_SLACK;
    case EdgeDirection::Right:
      return std::abs((self.x + self.width) - other.x) < TOUCH_SLACK;
    case EdgeDirection::Top:
      return std::abs((other.y + other.height) - self.y) < TOUCH_SLACK;
    case EdgeDirection::Bottom:
      break;
  }
  return std::abs((self.y + self.height) - other.y) < TOUCH_SLACK;
}

struct Piece {
  double from;
  double to;
};

// Removes the half-open span [s, e) from every piece, keeping the pieces in order.
void subtract(std::vector<Piece>& pieces, double s, double e) {
  std::vector<Piece> out;
  out.reserve(pieces.size() + 1);
  for (const Piece& p : pieces) {
    if (e <= p.from || p.to <= s) {
      out.push_back(p);
      continue;
    }
    if (p.from < s) out.push_back({p.from, s});
    if (e < p.to) out.push_back({e, p.to});
  }
  pieces = std::move(out);
}

}  // namespace

std::expected<std::vector<EdgeSegment>, std::string> exposed_segments(std::span<const Rect> rects,
                                                                      EdgeDirection direction,
                                                                      double margin) {
  if (rects.empty() || !std::isfinite(margin) || margin < 0) {
    return std::unexpected(std::string("invalid or empty display geometry"));
  }
  for (std::size_t i = 0; i < rects.size(); ++i) {
    if (!finite_rect(rects[i])) return std::unexpected(std::string("invalid display rectangle"));
    for (std::size_t j = 0; j < i; ++j) {
      if (overlaps(rects[j], rects[i])) {
        return std::unexpected(std::string("overlapping or mirrored displays are not supported"));
      }
    }
  }
  const bool along_y = vertical(direction);
  std::vector<EdgeSegment> segments;
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const Rect& r = rects[i];
    pieces.clear();
    if (along_y) {
      pieces.push_back({r.y, r.y + r.height});
    } else {
      pieces.push_back({r.x, r.x + r.width});
    }
    for (std::size_t j = 0; j < rects.size(); ++j) {
      if (j == i || !faces(r, rects[j], direction)) continue;
      const Rect& o = rects[j];
      if (along_y) {
        subtract(pieces, o.y, o.y + o.height);
      } else {
        subtract(pieces, o.x, o.x + o.width);
      }
    }
    const double normal = edge_line(r, direction);
    for (const Piece& p : pieces) {
      if (p.to - p.from > 2 * margin) {
        segments.push_back({direction, normal, p.from + margin, p.to - margin, i});
      }
    }
  }
  std::stable_sort(segments.begin(), segments.end(),
                   [](const EdgeSegment& a, const EdgeSegment& b) {
                     if (auto c = std::strong_order(a.start, b.start); c != 0) return c < 0;
                     if (auto c = std::strong_order(a.normal, b.normal); c != 0) return c < 0;
                     return a.monitor_index < b.monitor_index;
                   });
  if (segments.empty()) return std::unexpected(std::string("no usable exposed display edge"));
  return segments;
}

std::optional<EdgeCrossing> crossing_ratio(std::span<const EdgeSegment> segments, double x,
                                           double y, double dx, double dy, double tolerance) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(dx) || !std::isfinite(dy) ||
      !std::isfinite(tolerance) || tolerance < 0 || segments.empty()) {
    return std::nullopt;
  }
  double total = 0;
  for (const EdgeSegment& s : segments) total += s.end - s.start;
  double before = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const EdgeSegment& s = segments[i];
    bool pushing = false;
    double along = 0;
    switch (s.direction) {
      case EdgeDirection::Left:
        pushing = dx < 0 && x >= s.normal && std::abs(x - s.normal) <= tolerance;
        along = y;
        break;
      case EdgeDirection::Right:
        pushing = dx > 0 && x < s.normal + 1 && std::abs(x - s.normal) <= tolerance;
        along = y;
        break;
      case EdgeDirection::Top:
        pushing = dy < 0 && y >= s.normal && std::abs(y - s.normal) <= tolerance;
        along = x;
        break;
      case EdgeDirection::Bottom:
        pushing = dy > 0 && y < s.normal + 1 && std::abs(y - s.normal) <= tolerance;
        along = x;
        break;
    }
    if (pushing && along >= s.start && along < s.end) {
      return EdgeCrossing{i, (before + along - s.start) / total};
    }
    before += s.end - s.start;
  }
  return std::nullopt;
}

}  // namespace protocol
