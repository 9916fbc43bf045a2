#include "platform/x11/x11_errors.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::x11 {
namespace {

struct Watched {
  Display* display = nullptr;
  unsigned char error = 0;
  std::function<void()> on_lost;
};

std::mutex g_mutex;
std::vector<Watched> g_watched;
XErrorHandler g_previous = nullptr;
XIOErrorHandler g_previous_io = nullptr;
bool g_installed = false;

bool watched(Display* display) {
  return std::ranges::find(g_watched, display, &Watched::display) != g_watched.end();
}

int on_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_mutex);
    auto it = std::ranges::find(g_watched, display, &Watched::display);
    if (it != g_watched.end()) {
      if (it->error == 0) it->error = event->error_code;
      return 0;
    }
    previous = g_previous;
  }
  return previous ? previous(display, event) : 0;
}

// A lost server: ours go on to their exit handler, which only marks them lost; the default
// handler would end the process.
int on_io_error(Display* display) {
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_mutex);
    if (watched(display)) return 0;
    previous = g_previous_io;
  }
  return previous ? previous(display) : 0;
}

void on_lost(Display* display, void* data) {
  static_cast<std::atomic<bool>*>(data)->store(true);
  std::function<void()> hook;
  {
    std::lock_guard lock(g_mutex);
    auto it = std::ranges::find(g_watched, display, &Watched::display);
    if (it != g_watched.end()) hook = it->on_lost;
  }
  if (hook) hook();
}

}  // namespace

void watch_connection(Display* display, std::atomic<bool>* lost, std::function<void()> lost_hook) {
  {
    std::lock_guard lock(g_mutex);
    g_watched.push_back({display, 0, std::move(lost_hook)});
    if (!g_installed) {
      g_installed = true;
      g_previous = XSetErrorHandler(on_error);
      g_previous_io = XSetIOErrorHandler(on_io_error);
    }
  }
  XSetIOErrorExitHandler(display, on_lost, lost);
}

void forget_connection(Display* display) {
  std::lock_guard lock(g_mutex);
  std::erase_if(g_watched, [display](const Watched& w) { return w.display == display; });
}

unsigned char take_error(Display* display) {
  std::lock_guard lock(g_mutex);
  auto it = std::ranges::find(g_watched, display, &Watched::display);
  if (it == g_watched.end()) return 0;
  return std::exchange(it->error, 0);
}

}  // namespace platform::x11
