#pragma once
// The X11 clipboard (the CLIPBOARD selection) as a Pasteboard, and the stand-in used when no X
// display can be opened. The X11 pasteboard has its own display connection and thread, never
// the input backend's: a long selection transfer must not hold up input.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "platform/pasteboard.hpp"

namespace platform {

/// How long the other side of a selection transfer may take.
struct X11PasteboardLimits {
  std::chrono::milliseconds step{1000};   // per answer or INCR chunk of an owner
  std::chrono::milliseconds read{5000};   // per whole read
  std::chrono::milliseconds write{1000};  // until a write has taken the selection
};

/// Opens `display_name` (empty: $DISPLAY); fails with the reason when it cannot be opened.
std::expected<std::shared_ptr<Pasteboard>, std::string> make_x11_pasteboard(
    const std::string& display_name = {}, X11PasteboardLimits limits = {});

/// No clipboard: the count stays 1 and obtain fails with "no X display", so a headless
/// program logs one failure per reset rather than one per poll.
std::shared_ptr<Pasteboard> make_unavailable_pasteboard();

}  // namespace platform
