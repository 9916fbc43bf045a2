#pragma once
// What the control channel and the pointer pacer need from the injection side. The input
// library implements it over the desktop's injector; tests record the calls.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "protocol/edge_direction.hpp"
#include "protocol/input_event.hpp"
#include "protocol/input_state.hpp"
#include "transport/control/codec.hpp"

namespace control {

/// Where a return push through the entry segment left the pointer.
struct ReturnEdgeHit {
  bool reached = false;
  double ratio = 0.0;  // 0..1 along the entry edge; meaningful only when reached
};

/// The physical side of one pointer handoff: the entry point was placed, and later motion is
/// tested against the entry segment.
class HandoffPlacement {
 public:
  virtual ~HandoffPlacement() = default;
  /// Whether a move of (dx, dy) from the current pointer pushes out through the entry segment.
  virtual ReturnEdgeHit reached_return_edge(std::int32_t dx, std::int32_t dy) = 0;
  /// True when the display rectangles differ from those at the handoff, or cannot be read.
  virtual bool displays_changed() = 0;
};

/// Injection of a peer's input on this machine. Every call runs inside a lease step, so the
/// thread's controller platform is the peer's.
class RemoteInput {
 public:
  virtual ~RemoteInput() = default;
  /// Applies one reliable event against the session's injected state: true once applied;
  /// false when it was refused harmlessly (a key this machine has no code to post), with
  /// nothing injected and the state unchanged.
  virtual ControlResult<bool> apply_reliable_input(protocol::InputState& state,
                                                   const protocol::InputEvent& event) = 0;
  /// Releases everything `state` holds and empties its held sets.
  virtual ControlResult<void> release_remote_input(protocol::InputState& state) = 0;
  /// Forgets the cached pointer position, so the next move starts from the real cursor.
  virtual void invalidate_pointer_cache() = 0;
  /// Injects one relative pointer move; the error is the injector's display text.
  virtual std::expected<void, std::string> inject_pointer_move(std::int32_t dx,
                                                               std::int32_t dy) = 0;
  /// Places the pointer on the entry edge at `ratio`; the error is the injector's display text.
  virtual std::expected<std::unique_ptr<HandoffPlacement>, std::string> begin_pointer_handoff(
      protocol::EdgeDirection entry_edge, double ratio) = 0;
};

}  // namespace control
