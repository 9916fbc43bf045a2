#pragma once
// The user's arrangement of peers along the four sides: its validation, its JSON form as a
// command argument, the editing steps of edge arming, the slot arithmetic of a side and the
// preview that maps the slots onto the exposed segments.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sharing/geometry.hpp"
#include "util/json.hpp"

namespace sharing {

/// The largest revision a layout may carry (2^53 - 1, exact in the page's numbers).
inline constexpr std::uint64_t MAX_LAYOUT_REVISION = 9'007'199'254'740'991ULL;
/// The limits the commands validate with.
inline constexpr std::size_t MAX_LAYOUT_DEVICES = 32;
inline constexpr std::size_t MAX_DEVICES_PER_SIDE = 4;

/// One peer on one side; `order` is its slot, 0 nearest the start of the side.
struct EdgePlacement {
  std::string device_id;
  EdgeDirection direction = EdgeDirection::Left;
  std::uint64_t order = 0;
  bool operator==(const EdgePlacement&) const = default;
};

/// The part of an exposed edge assigned to one placed peer.
struct EdgeSegmentView {
  EdgeDirection direction = EdgeDirection::Left;
  double normal = 0;
  double start = 0;
  double end = 0;
  std::size_t monitor_index = 0;
  std::uint64_t order = 0;
  std::string device_id;
  bool operator==(const EdgeSegmentView&) const = default;
  util::OrderedJson to_json() const;
};

struct EdgeLayout {
  std::uint64_t revision = 0;
  std::vector<EdgePlacement> placements;
  bool operator==(const EdgeLayout&) const = default;

  /// Fails with the first of "ERR_LAYOUT_INVALID_REVISION", "ERR_LAYOUT_MAX_DEVICES_EXCEEDED",
  /// "ERR_LAYOUT_DEVICE_IDENTITY_INVALID", "ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED",
  /// "ERR_LAYOUT_ORDER_DISCONTINUOUS".
  std::expected<void, std::string> validate_with_limits(std::size_t max_devices,
                                                        std::size_t max_per_side) const;

  /// Each side divided into as many equal slots as it has peers, the slots cut along the
  /// side's segments. Sides without peers or segments give nothing.
  std::vector<EdgeSegmentView> preview_segments(std::span<const SideSegments> sides) const;

  /// Drops every placement of exactly this device id (byte-wise); the rest keep their order.
  void remove_device(std::string_view device_id);

  /// Gives each side's placements the orders 0, 1, 2, ... in the order of their current
  /// `order` (stable); only the orders change, the list keeps its order.
  void renumber_sides();
};

/// The JSON form: {"revision", "placements"} or [revision, placements], placements as
/// {"deviceId", "direction", "order"} or [deviceId, direction, order]. Other keys are refused.
/// Reads without validating; the error is the reader's message.
std::expected<EdgeLayout, std::string> read_edge_layout(const util::Json& value);

/// "left", "right", "top", "bottom" (exactly), or a one-member object such as {"left": null}.
std::expected<EdgeDirection, std::string> read_edge_direction(const util::Json& value);

/// The slot of a side of `count` slots that a crossing at `ratio` (0..1 along the side) falls
/// in, and the position within that slot.
struct SlotHit {
  std::uint64_t slot = 0;
  double slot_ratio = 0;
  bool operator==(const SlotHit&) const = default;
};

/// slot = floor(ratio × count), at most count - 1 (so 1.0 lands in the last slot);
/// slot_ratio = ratio × count - slot. `count` must be at least 1.
SlotHit slot_at_ratio(double ratio, std::size_t count);

/// Back from a slot: (slot + slot_ratio) / count along the whole side.
double side_ratio(std::uint64_t slot, std::size_t count, double slot_ratio);

/// How far inside the edge line the pointer is put back: min(24, max(0, extent - 1)) for a
/// display `extent` points across.
double return_inset(double extent);

}  // namespace sharing
