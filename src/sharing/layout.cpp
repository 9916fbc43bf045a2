#include "sharing/layout.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace sharing {
namespace {

using util::Json;
using Error = std::unexpected<std::string>;

constexpr std::array<EdgeDirection, 4> SIDES = {EdgeDirection::Left, EdgeDirection::Right,
                                                EdgeDirection::Top, EdgeDirection::Bottom};
constexpr std::array<std::string_view, 4> DIRECTION_NAMES = {"left", "right", "top", "bottom"};
constexpr std::array<std::string_view, 2> LAYOUT_FIELDS = {"revision", "placements"};
constexpr std::array<std::string_view, 3> PLACEMENT_FIELDS = {"deviceId", "direction", "order"};

// How the reader names a value it did not expect, as the bridge's other argument readers do.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      std::string s = fmt::format("{}", d);
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Json::value_t::string:
      return fmt::format("string {}", util::dump_lossy(v));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error invalid_type(const Json& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
  if constexpr (N == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string list = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) list += ", ";
    list += fmt::format("`{}`", names[i]);
  }
  return list;
}

// Unknown keys first, then every field present: the members of `object` in field order.
template <std::size_t N>
std::expected<std::array<const Json*, N>, std::string> fields(
    const Json& object, const std::array<std::string_view, N>& names) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (std::find(names.begin(), names.end(), it.key()) == names.end()) {
      return Error(fmt::format("unknown field `{}`, expected {}", it.key(), one_of(names)));
    }
  }
  std::array<const Json*, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto it = object.find(names[i]);
    if (it == object.end()) return Error(fmt::format("missing field `{}`", names[i]));
    out[i] = &*it;
  }
  return out;
}

// A struct is an object with exactly its fields, or an array of its values in field order.
template <std::size_t N>
std::expected<std::array<const Json*, N>, std::string> struct_values(
    const Json& v, const std::array<std::string_view, N>& names, std::string_view struct_name) {
  if (v.is_object()) return fields(v, names);
  if (v.is_array()) {
    if (v.size() != N) {
      return Error(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(),
                               struct_name, N));
    }
    std::array<const Json*, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = &v[i];
    return out;
  }
  return invalid_type(v, fmt::format("struct {}", struct_name));
}

std::expected<std::uint64_t, std::string> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return Error(fmt::format("invalid value: integer `{}`, expected u64", i));
  }
  return invalid_type(v, "u64");
}

std::expected<EdgePlacement, std::string> read_placement(const Json& v) {
  auto values = struct_values(v, PLACEMENT_FIELDS, "EdgePlacement");
  if (!values) return Error(std::move(values.error()));
  const auto [id, direction, order] = *values;
  if (!id->is_string()) return invalid_type(*id, "a string");
  auto side = read_edge_direction(*direction);
  if (!side) return Error(std::move(side.error()));
  auto slot = read_u64(*order);
  if (!slot) return Error(std::move(slot.error()));
  return EdgePlacement{id->get<std::string>(), *side, *slot};
}

}  // namespace

std::expected<EdgeDirection, std::string> read_edge_direction(const Json& value) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = value.get_ptr<const std::string*>();
  } else if (value.is_object()) {
    if (value.size() != 1) {
      return Error(fmt::format("invalid length {}, expected map with a single key", value.size()));
    }
    auto it = value.begin();
    if (!it.value().is_null()) return invalid_type(it.value(), "unit variant");
    name = &it.key();
  } else {
    return invalid_type(value, "enum EdgeDirection");
  }
  for (std::size_t i = 0; i < DIRECTION_NAMES.size(); ++i) {
    if (DIRECTION_NAMES[i] == *name) return SIDES[i];
  }
  return Error(fmt::format("unknown variant `{}`, expected {}", *name, one_of(DIRECTION_NAMES)));
}

std::expected<EdgeLayout, std::string> read_edge_layout(const Json& value) {
  auto values = struct_values(value, LAYOUT_FIELDS, "EdgeLayout");
  if (!values) return Error(std::move(values.error()));
  const auto [revision, placements] = *values;
  auto rev = read_u64(*revision);
  if (!rev) return Error(std::move(rev.error()));
  if (!placements->is_array()) return invalid_type(*placements, "a sequence");
  EdgeLayout layout{*rev, {}};
  layout.placements.reserve(placements->size());
  for (const Json& p : *placements) {
    auto placement = read_placement(p);
    if (!placement) return Error(std::move(placement.error()));
    layout.placements.push_back(std::move(*placement));
  }
  return layout;
}

std::expected<void, std::string> EdgeLayout::validate_with_limits(std::size_t max_devices,
                                                                  std::size_t max_per_side) const {
  if (revision < 1 || revision > MAX_LAYOUT_REVISION) {
    return Error("ERR_LAYOUT_INVALID_REVISION");
  }
  if (placements.size() > max_devices) return Error("ERR_LAYOUT_MAX_DEVICES_EXCEEDED");
  for (std::size_t i = 0; i < placements.size(); ++i) {
    const std::string& id = placements[i].device_id;
    const bool repeated = std::any_of(placements.begin(), placements.begin() + i,
                                      [&](const EdgePlacement& p) { return p.device_id == id; });
    if (id.empty() || repeated) return Error("ERR_LAYOUT_DEVICE_IDENTITY_INVALID");
  }
  std::vector<std::uint64_t> orders;
  for (EdgeDirection side : SIDES) {
    orders.clear();
    for (const EdgePlacement& p : placements) {
      if (p.direction == side) orders.push_back(p.order);
    }
    if (orders.size() > max_per_side) return Error("ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED");
    std::sort(orders.begin(), orders.end());
    for (std::size_t k = 0; k < orders.size(); ++k) {
      if (orders[k] != k) return Error("ERR_LAYOUT_ORDER_DISCONTINUOUS");
    }
  }
  return {};
}

std::vector<EdgeSegmentView> EdgeLayout::preview_segments(
    std::span<const SideSegments> sides) const {
  std::vector<EdgeSegmentView> views;
  for (const SideSegments& side : sides) {
    const auto n = static_cast<std::size_t>(
        std::count_if(placements.begin(), placements.end(),
                      [&](const EdgePlacement& p) { return p.direction == side.direction; }));
    if (n == 0 || side.segments.empty()) continue;
    double total = 0;
    for (const EdgeSegment& s : side.segments) total += s.end - s.start;
    double a = 0;
    for (const EdgeSegment& s : side.segments) {
      const double b = a + (s.end - s.start);
      for (const EdgePlacement& p : placements) {
        if (p.direction != side.direction) continue;
        const double k = static_cast<double>(p.order);
        const double lo = std::max(a, (k * total) / static_cast<double>(n));
        const double hi = std::min(b, ((k + 1) * total) / static_cast<double>(n));
        if (hi > lo) {
          views.push_back({side.direction, s.normal, s.start + (lo - a), s.start + (hi - a),
                           s.monitor_index, p.order, p.device_id});
        }
      }
      a = b;
    }
  }
  return views;
}

void EdgeLayout::remove_device(std::string_view device_id) {
  std::erase_if(placements, [&](const EdgePlacement& p) { return p.device_id == device_id; });
}

void EdgeLayout::renumber_sides() {
  std::vector<EdgePlacement*> side_placements;
  for (EdgeDirection side : SIDES) {
    side_placements.clear();
    for (EdgePlacement& p : placements) {
      if (p.direction == side) side_placements.push_back(&p);
    }
    std::stable_sort(
        side_placements.begin(), side_placements.end(),
        [](const EdgePlacement* a, const EdgePlacement* b) { return a->order < b->order; });
    for (std::size_t k = 0; k < side_placements.size(); ++k) side_placements[k]->order = k;
  }
}

util::OrderedJson EdgeSegmentView::to_json() const {
  util::OrderedJson j = util::OrderedJson::object();
  j["direction"] = std::string(protocol::edge_name(direction));
  j["normal"] = finite_number(normal);
  j["start"] = finite_number(start);
  j["end"] = finite_number(end);
  j["monitorIndex"] = monitor_index;
  j["order"] = order;
  j["deviceId"] = device_id;
  return j;
}

SlotHit slot_at_ratio(double ratio, std::size_t count) {
  const double scaled = ratio * static_cast<double>(count);
  const double floored = std::floor(scaled);
  std::uint64_t slot = 0;
  if (floored > 0) {
    slot = floored >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
               ? std::numeric_limits<std::uint64_t>::max()
               : static_cast<std::uint64_t>(floored);
  }
  if (count > 0) slot = std::min<std::uint64_t>(slot, count - 1);
  return {slot, scaled - static_cast<double>(slot)};
}

double side_ratio(std::uint64_t slot, std::size_t count, double slot_ratio) {
  return (static_cast<double>(slot) + slot_ratio) / static_cast<double>(count);
}

double return_inset(double extent) { return std::min(24.0, std::max(0.0, extent - 1)); }

}  // namespace sharing
