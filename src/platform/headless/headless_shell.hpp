#pragma once
// The shell for machines without a display: the page is served on 127.0.0.1 to any browser that
// presents the start URL's token; the bridge is HTTP POST and events are Server-Sent Events.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/shell.hpp"

namespace platform {

struct HeadlessOptions {
  std::uint16_t port = 0;  // 0: a free port
  /// Prints "<start URL>\n" on standard output when the main window is created.
  bool print_start_url = true;
  /// Also told the start URL (tests).
  std::function<void(const std::string& url)> on_start_url;
};

std::unique_ptr<Shell> make_headless_shell(ShellConfig config, HeadlessOptions options = {});

}  // namespace platform
