#pragma once
// Fixtures shared by the input tests: an injector over a simulated desktop on a fake clock,
// and a reader of what the application log gained during a test.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "diagnostics/diagnostics.hpp"
#include "input/injector.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "protocol/injector.hpp"

namespace input {

/// An authorised injector on a simulated world; its latch polls advance the fake clock.
struct InjectorFixture : ::testing::Test {
  std::shared_ptr<platform::SimWorld> world = platform::SimWorld::create();
  std::shared_ptr<platform::SimDesktop> desktop = std::make_shared<platform::SimDesktop>(world);
  std::shared_ptr<topology::DisplayCache> displays =
      std::make_shared<topology::DisplayCache>(desktop);
  util::FakeClock clock;
  int clock_steps = 0;
  std::shared_ptr<MacOsInjector> injector = std::make_shared<MacOsInjector>(
      desktop, displays, clock, [this](std::chrono::milliseconds d) {
        ++clock_steps;
        clock.advance(d);
      });
  InjectorFixture() {
    world->set_displays({platform::SimDisplay{1, {0, 0, 1440, 900}, 1440, 900, 0, {}}});
    injector->swap_authorized(true);
  }
};

/// What the application log gains from construction on (other test processes may write too).
class LogTail {
 public:
  LogTail() {
    (void)diagnostics::init();
    path_ = diagnostics::app_log_path();
    std::error_code ec;
    start_ = path_.empty() ? 0 : std::filesystem::file_size(path_, ec);
    if (ec) start_ = 0;
  }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start_));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  std::filesystem::path path_;
  std::uintmax_t start_ = 0;
};

}  // namespace input
