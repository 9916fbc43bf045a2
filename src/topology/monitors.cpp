#include "topology/monitors.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include <fmt/format.h>

#include "platform/crypto/blake3.hpp"
#include "util/hex.hpp"

namespace topology {
namespace {

// A shell monitor and a display further apart than this are not the same screen.
constexpr double MATCH_LIMIT = 32.0;

util::OrderedJson number_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

std::string fallback_id(std::int32_t x, std::int32_t y) {
  return fmt::format("monitor-{}-{}", x, y);
}

}  // namespace

util::OrderedJson DisplayMonitor::to_json() const {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = id;
  j["name"] = name ? util::OrderedJson(*name) : util::OrderedJson(nullptr);
  j["x"] = x;
  j["y"] = y;
  j["width"] = width;
  j["height"] = height;
  j["workX"] = work_x;
  j["workY"] = work_y;
  j["workWidth"] = work_width;
  j["workHeight"] = work_height;
  j["scaleFactor"] = number_or_null(scale_factor);
  j["primary"] = primary;
  j["rotationDegrees"] = rotation_degrees;
  return j;
}

util::OrderedJson topology_json(const std::vector<DisplayMonitor>& monitors) {
  util::OrderedJson list = util::OrderedJson::array();
  for (const auto& m : monitors) list.push_back(m.to_json());
  util::OrderedJson j = util::OrderedJson::object();
  j["monitors"] = std::move(list);
  return j;
}

std::string stable_display_id(std::span<const std::uint8_t, 16> uuid) {
  const auto digest = crypto::blake3(std::span<const std::uint8_t>(uuid.data(), uuid.size()));
  return "display-" + util::hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
}

std::optional<std::string> stable_display_id(platform::Desktop& desktop, std::uint32_t display) {
  auto uuid = desktop.display_uuid(display);
  if (!uuid) return std::nullopt;
  return stable_display_id(std::span<const std::uint8_t, 16>(*uuid));
}

std::uint16_t snap_rotation(double degrees) {
  const std::int64_t whole = round_to_i32(degrees);
  const auto reduced = static_cast<int>(((whole % 360) + 360) % 360);
  if (reduced < 45 || reduced >= 315) return 0;
  if (reduced < 135) return 90;
  if (reduced < 225) return 180;
  return 270;
}

double round_scale(double scale) { return std::round(scale * 1000) / 1000; }

std::expected<std::vector<QuartzDisplay>, std::string> read_display_records(
    platform::Desktop& desktop) {
  auto numbers = desktop.active_displays(MAX_DISPLAYS);
  if (!numbers) {
    return std::unexpected(
        fmt::format("Quartz active display enumeration failed with code {}", numbers.error()));
  }
  std::vector<QuartzDisplay> out;
  out.reserve(numbers->size());
  for (std::uint32_t number : *numbers) {
    if (out.size() >= MAX_DISPLAYS) break;
    const auto b = desktop.display_bounds(number);
    out.push_back({stable_display_id(desktop, number), b.x, b.y, b.width, b.height,
                   desktop.display_pixels_wide(number), desktop.display_pixels_high(number), number,
                   snap_rotation(desktop.display_rotation(number))});
  }
  return out;
}

DisplayGeometry quartz_geometry(const QuartzDisplay& d) {
  DisplayGeometry g;
  g.x = d.x;
  g.y = d.y;
  g.width = d.width;
  g.height = d.height;
  g.scale = std::max(static_cast<double>(d.pixels_wide) / std::max(d.width, 1.0), 1.0);
  g.physical_x = round_to_i32(d.x * g.scale);
  g.physical_y = round_to_i32(d.y * g.scale);
  g.physical_width = static_cast<std::uint32_t>(d.pixels_wide);
  g.physical_height = static_cast<std::uint32_t>(d.pixels_high);
  return g;
}

MatchedMonitors build_display_monitors(std::span<const QuartzDisplay> displays,
                                       std::span<const platform::ShellMonitor> shell,
                                       const std::optional<platform::ShellMonitor>& primary) {
  MatchedMonitors out;
  std::vector<bool> taken(displays.size(), false);
  for (const platform::ShellMonitor& m : shell) {
    const double s = m.scale_factor;
    const double w = m.width;
    const double h = m.height;
    std::optional<std::size_t> best;
    double best_distance = 0;
    for (std::size_t i = 0; i < displays.size(); ++i) {
      if (taken[i]) continue;
      const QuartzDisplay& d = displays[i];
      const double pixel_size = std::abs(static_cast<double>(d.pixels_wide) - w) +
                                std::abs(static_cast<double>(d.pixels_high) - h);
      const double point_size = std::abs(d.width * s - w) + std::abs(d.height * s - h);
      const double distance =
          std::min(pixel_size, point_size) + std::abs(d.x * s - m.x) + std::abs(d.y * s - m.y);
      if (!best || std::strong_order(distance, best_distance) < 0) {
        best = i;
        best_distance = distance;
      }
    }
    DisplayMonitor monitor;
    // A NaN distance fails the comparison and is refused with anything above the limit.
    if (best && best_distance <= MATCH_LIMIT) {
      const QuartzDisplay& d = displays[*best];
      taken[*best] = true;
      DisplayGeometry g;
      g.x = d.x;
      g.y = d.y;
      g.width = d.width;
      g.height = d.height;
      g.scale = m.scale_factor;
      g.physical_x = m.x;
      g.physical_y = m.y;
      g.physical_width = m.width;
      g.physical_height = m.height;
      out.matched.push_back(g);
      // A display without a UUID keeps its monitor's position as its name.
      monitor.id = d.id.value_or(fallback_id(m.x, m.y));
      monitor.rotation_degrees = d.rotation;
    } else {
      monitor.id = fallback_id(m.x, m.y);
    }
    monitor.name = m.name;
    monitor.x = m.x;
    monitor.y = m.y;
    monitor.width = m.width;
    monitor.height = m.height;
    monitor.work_x = m.work_x;
    monitor.work_y = m.work_y;
    monitor.work_width = m.work_width;
    monitor.work_height = m.work_height;
    monitor.scale_factor = round_scale(m.scale_factor);
    monitor.primary = primary && primary->x == m.x && primary->y == m.y &&
                      primary->width == m.width && primary->height == m.height;
    out.monitors.push_back(std::move(monitor));
  }
  return out;
}

void sort_monitors(std::vector<DisplayMonitor>& monitors) {
  std::stable_sort(monitors.begin(), monitors.end(),
                   [](const DisplayMonitor& a, const DisplayMonitor& b) {
                     return std::tie(a.x, a.y, a.width, a.height, a.id) <
                            std::tie(b.x, b.y, b.width, b.height, b.id);
                   });
}

std::string topology_changed_line(const std::vector<DisplayMonitor>& monitors) {
  std::string list;
  for (const auto& m : monitors) {
    if (!list.empty()) list += ", ";
    list += fmt::format("id={} rect=({},{} {}x{}) scale={}", m.id, m.x, m.y, m.width, m.height,
                        shortest_decimal(m.scale_factor));
  }
  return fmt::format("event=topology_changed count={} monitors=[{}]", monitors.size(), list);
}

}  // namespace topology
