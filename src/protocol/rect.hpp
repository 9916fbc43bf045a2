#pragma once
// A rectangle of the global display space, shared by the topology and the edge geometry.

namespace protocol {

/// x, y, width, height in points; y grows downwards.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

}  // namespace protocol
