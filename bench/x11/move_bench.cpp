// Latency of one pointer move through two X11 desktops: a "physical" move on server A, seen
// by A's tap, posted on server B, until B's application receives the motion. Prints p50 and
// p99 of 10,000 moves in microseconds. Needs Xvfb.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/x11/desktop_x11.hpp"
#include "platform/x11/x11_test_server.hpp"

using namespace std::chrono_literals;
using platform::x11::testing::PhysicalInput;
using platform::x11::testing::ProbeClient;
using platform::x11::testing::XvfbServer;

namespace {

std::shared_ptr<platform::Desktop> open_on(const XvfbServer& server) {
  ::setenv("DISPLAY", server.name().c_str(), 1);
  auto desktop = platform::open_x11_desktop({});
  if (!desktop) {
    std::fprintf(stderr, "desktop: %s\n", desktop.error().reason.c_str());
    std::exit(1);
  }
  return *desktop;
}

}  // namespace

int main() {
  constexpr int MOVES = 10000;
  XvfbServer a("1920x1080");
  XvfbServer b("1920x1080");
  if (!a.started() || !b.started()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  auto desktop_a = open_on(a);
  auto desktop_b = open_on(b);
  PhysicalInput physical(a.name());
  ProbeClient probe(b.name());
  if (!physical.ready() || !probe.ready()) return 1;

  bool forwarded = false;
  auto tap = desktop_a->create_tap(0, [&](const platform::PlatformEvent& e) {
    if (e.type != platform::event_type::MOUSE_MOVED) return platform::TapVerdict::pass;
    forwarded = desktop_b->post(e);
    return platform::TapVerdict::pass;
  });
  if (!tap) return 1;
  (*tap)->enable();

  std::vector<double> micros;
  micros.reserve(MOVES);
  for (int i = 0; i < MOVES; ++i) {
    // Back and forth in the middle of both screens, so that no edge clamps a move.
    const int dx = (i % 2 == 0) ? 3 : -3;
    (void)desktop_a->warp_cursor({960, 540});
    (*tap)->run_slice(0ms);  // the warp makes no raw event; this drains anything left
    forwarded = false;
    probe.events().clear();
    const auto start = std::chrono::steady_clock::now();
    physical.move(dx, 0);
    const auto deadline = start + 5s;
    while (!forwarded && std::chrono::steady_clock::now() < deadline) (*tap)->run_slice(50ms);
    const bool seen = forwarded && probe.wait([](const auto& events) { return !events.empty(); });
    const auto end = std::chrono::steady_clock::now();
    if (!seen) {
      std::fprintf(stderr, "move %d never arrived\n", i);
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("x11 move A->B: %d moves, p50 %.0f us, p99 %.0f us\n", MOVES,
              micros[micros.size() / 2], micros[micros.size() * 99 / 100]);
  (*tap)->invalidate();
  return 0;
}
