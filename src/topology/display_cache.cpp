#include "topology/display_cache.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "topology/monitors.hpp"

namespace topology {

std::int32_t round_to_i32(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);  // half away from zero
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(r);
}

std::string shortest_decimal(double value) { return fmt::format("{}", value); }

namespace {

bool contains_with_slack(const DisplayGeometry& g, double x, double y) {
  return g.x - 1 <= x && x <= g.x + g.width + 1 && g.y - 1 <= y && y <= g.y + g.height + 1;
}

std::pair<std::int32_t, std::int32_t> to_physical(const DisplayGeometry& g, double x, double y) {
  const double ratio_x = g.width > 0 ? static_cast<double>(g.physical_width) / g.width : g.scale;
  const double ratio_y = g.height > 0 ? static_cast<double>(g.physical_height) / g.height : g.scale;
  const double local_x = std::clamp(x - g.x, 0.0, std::max(g.width, 0.0));
  const double local_y = std::clamp(y - g.y, 0.0, std::max(g.height, 0.0));
  return {round_to_i32(ratio_x * local_x + g.physical_x),
          round_to_i32(ratio_y * local_y + g.physical_y)};
}

// IEEE total order on doubles, as std::strong_order gives it.
bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

}  // namespace

DisplayCache::DisplayCache(std::shared_ptr<platform::Desktop> desktop)
    : desktop_(std::move(desktop)) {}

void DisplayCache::replace(std::vector<DisplayGeometry> geometry) {
  std::vector<protocol::Rect> rects;
  rects.reserve(geometry.size());
  for (const auto& g : geometry) rects.push_back({g.x, g.y, g.width, g.height});
  {
    std::unique_lock lock(geometry_mutex_);
    geometry_ = std::move(geometry);
  }
  std::unique_lock lock(rects_mutex_);
  rects_ = std::move(rects);
}

std::vector<DisplayGeometry> DisplayCache::geometry() const {
  std::shared_lock lock(geometry_mutex_);
  return geometry_;
}

std::vector<protocol::Rect> DisplayCache::rects() const {
  std::shared_lock lock(rects_mutex_);
  return rects_;
}

std::expected<std::vector<DisplayGeometry>, std::string> DisplayCache::enumerate() const {
  auto records = read_display_records(*desktop_);
  if (!records) return std::unexpected(std::move(records.error()));
  std::vector<DisplayGeometry> out;
  out.reserve(records->size());
  for (const auto& d : *records) out.push_back(quartz_geometry(d));
  return out;
}

std::expected<std::vector<protocol::Rect>, std::string> DisplayCache::active_display_bounds()
    const {
  auto ids = desktop_->active_displays(MAX_DISPLAYS);
  if (!ids) {
    return std::unexpected(
        fmt::format("Quartz active display enumeration failed with code {}", ids.error()));
  }
  std::vector<protocol::Rect> out;
  for (std::uint32_t id : *ids) {
    const auto b = desktop_->display_bounds(id);
    out.push_back({b.x, b.y, b.width, b.height});
  }
  return out;
}

std::pair<std::int32_t, std::int32_t> DisplayCache::display_for_logical_point(double x, double y) {
  {
    std::shared_lock lock(geometry_mutex_);
    for (const auto& g : geometry_) {
      if (contains_with_slack(g, x, y)) return to_physical(g, x, y);
    }
  }
  std::optional<DisplayGeometry> chosen;
  if (auto fresh = enumerate()) {
    for (const auto& g : *fresh) {
      if (contains_with_slack(g, x, y)) {
        chosen = g;
        break;
      }
    }
    if (!chosen && !fresh->empty()) chosen = fresh->front();
    replace(std::move(*fresh));
  } else {
    std::shared_lock lock(geometry_mutex_);
    if (!geometry_.empty()) chosen = geometry_.front();
  }
  if (!chosen) {
    diagnostics::log_info("topology", fmt::format("event=logical_point_no_display x={} y={}",
                                                  shortest_decimal(x), shortest_decimal(y)));
    return {round_to_i32(x), round_to_i32(y)};
  }
  return to_physical(*chosen, x, y);
}

std::expected<std::pair<double, double>, std::string> DisplayCache::clamp_to_displays(double x,
                                                                                      double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) {
    return std::unexpected(std::string("invalid pointer coordinates"));
  }
  bool empty;
  {
    std::shared_lock lock(rects_mutex_);
    empty = rects_.empty();
  }
  if (empty) {
    if (auto fresh = enumerate()) replace(std::move(*fresh));
  }
  std::shared_lock lock(rects_mutex_);
  std::optional<std::pair<double, double>> best;
  double best_distance = 0;
  for (const auto& r : rects_) {
    if (r.width < 1.0 || r.height < 1.0) continue;
    const double cx = std::min(std::max(x, r.x), r.x + r.width - 1);
    const double cy = std::min(std::max(y, r.y), r.y + r.height - 1);
    const double d = (cx - x) * (cx - x) + (cy - y) * (cy - y);
    if (!best || total_less(d, best_distance)) {
      best = {cx, cy};
      best_distance = d;
    }
  }
  return best ? *best : std::pair{x, y};
}

}  // namespace topology
