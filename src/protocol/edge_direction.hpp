#pragma once
// The four sides of a screen, shared by the control protocol and the edge layout.

#include <cstdint>
#include <string_view>

namespace protocol {

/// A side of a display, in this order; left/right and top/bottom are opposites.
enum class EdgeDirection : std::uint8_t { Left, Right, Top, Bottom };

/// The side across from `edge`.
constexpr EdgeDirection opposite(EdgeDirection edge) {
  switch (edge) {
    case EdgeDirection::Left:
      return EdgeDirection::Right;
    case EdgeDirection::Right:
      return EdgeDirection::Left;
    case EdgeDirection::Top:
      return EdgeDirection::Bottom;
    case EdgeDirection::Bottom:
      break;
  }
  return EdgeDirection::Top;
}

/// JSON name: "left", "right", "top", "bottom".
constexpr std::string_view edge_name(EdgeDirection edge) {
  switch (edge) {
    case EdgeDirection::Left:
      return "left";
    case EdgeDirection::Right:
      return "right";
    case EdgeDirection::Top:
      return "top";
    case EdgeDirection::Bottom:
      break;
  }
  return "bottom";
}

/// The form log lines use: "Left", "Right", "Top", "Bottom".
constexpr std::string_view edge_debug_name(EdgeDirection edge) {
  switch (edge) {
    case EdgeDirection::Left:
      return "Left";
    case EdgeDirection::Right:
      return "Right";
    case EdgeDirection::Top:
      return "Top";
    case EdgeDirection::Bottom:
      break;
  }
  return "Bottom";
}

}  // namespace protocol
