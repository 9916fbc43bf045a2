#pragma once
// A peer's input on this machine: reliable events applied against the session's injected
// state, releases of what that state still holds down, and the physical side of a pointer
// handoff (placing the cursor on the entry edge, noticing the push back out through it).

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "input/injector.hpp"
#include "protocol/edge_direction.hpp"
#include "protocol/edge_geometry.hpp"
#include "protocol/injector.hpp"
#include "protocol/input_state.hpp"
#include "protocol/rect.hpp"
#include "transport/control/remote_input.hpp"

namespace input {

/// Injects a release for every held key and button of `state` (ordinary keys, buttons, then
/// modifiers), resets the injector's keyboard state and empties the held sets; the last
/// sequence and the lock flags stay. Returns the number of releases. The first failure is
/// returned and leaves `state` as it was.
std::expected<std::uint64_t, protocol::InputError> release_held_input(
    protocol::InputState& state, protocol::InputInjector& injector);

/// release_held_input with its error as an Injection control error.
control::ControlResult<void> release_remote_input(protocol::InputState& state,
                                                  protocol::InputInjector& injector);

/// The keys a peer sent that this machine has no code to post, so that each is logged once.
class RefusedKeys {
 public:
  /// Remembers `key`; true the first time.
  bool first_refusal(const protocol::KeyboardKey& key);
  std::size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::set<protocol::KeyboardKey> keys_;
};

/// Applies one reliable event: checks it, injects the payloads its transition asks for and
/// records it in `state`. A failed injection releases everything that might be held. Runs on
/// a thread whose controller platform is the peer's.
///
/// A key this machine has no code to post is refused without harm: a key event gives false
/// (nothing injected, `state` unchanged), a state sync is applied without such keys. Each
/// such key is logged the first time `refused` sees it (not at all without `refused`).
control::ControlResult<bool> apply_reliable_input(protocol::InputState& state,
                                                  const protocol::InputEvent& event,
                                                  protocol::InputInjector& injector,
                                                  RefusedKeys* refused = nullptr);

/// Entry edges lose this much at both ends, so that the pointer is never placed in a corner.
inline constexpr double HANDOFF_EDGE_MARGIN = 12.0;
/// How far outside the entry segment a pointer may sit and still push back through it.
inline constexpr double RETURN_EDGE_TOLERANCE = 6.0;

/// One pointer handoff on the controlled side, used by the pacer thread only.
class PointerHandoff final : public control::HandoffPlacement {
 public:
  /// Places the cursor at `ratio` along the exposed parts of the entry edge, inset into the
  /// display; nothing moves unless every step before the warp succeeded.
  static std::expected<std::unique_ptr<PointerHandoff>, protocol::InputError> begin_at(
      MacOsInjector& injector, protocol::EdgeDirection entry_edge, double ratio);

  /// Whether (dx, dy) from the current pointer pushes out through the chosen entry segment,
  /// and the ratio along the entry segments where it does.
  control::ReturnEdgeHit reached_return_edge(std::int32_t dx, std::int32_t dy) override;
  /// True when the display rectangles cannot be read or differ from those at the handoff.
  bool displays_changed() override;

  const std::vector<protocol::Rect>& rectangles() const { return rectangles_; }
  const protocol::EdgeSegment& chosen() const { return chosen_; }

 private:
  PointerHandoff(MacOsInjector& injector, std::vector<protocol::Rect> rectangles,
                 std::vector<protocol::EdgeSegment> segments, protocol::EdgeSegment chosen)
      : injector_(injector),
        rectangles_(std::move(rectangles)),
        segments_(std::move(segments)),
        chosen_(chosen) {}

  MacOsInjector& injector_;
  std::vector<protocol::Rect> rectangles_;
  std::vector<protocol::EdgeSegment> segments_;
  protocol::EdgeSegment chosen_;
};

/// The transport's injection side over the program's injector.
std::shared_ptr<control::RemoteInput> make_remote_input(std::shared_ptr<MacOsInjector> injector);

}  // namespace input
