#include "app/window_state.hpp"

#include <fmt/format.h>
#include <cmath>
#include <limits>

#include "diagnostics/diagnostics.hpp"
#include "util/io.hpp"
#include "util/json.hpp"

namespace app {

WindowStateStore::WindowStateStore(std::filesystem::path path, const util::Clock& clock)
    : path_(std::move(path)), clock_(clock), last_save_(clock.now() - kSaveInterval) {}

namespace {

/// One side of the file: an integer from 0 to 2^32-1.
std::optional<std::uint32_t> u32_of(const util::Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  auto v = value.get<std::int64_t>();
  if (v < 0 || v > std::int64_t(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> WindowStateStore::load() const {
  auto text = util::read_file(path_);
  if (!text) return std::nullopt;
  // The strict reader refuses a key given twice.
  auto doc = util::parse_json_strict(*text);
  if (!doc) return std::nullopt;
  std::optional<std::uint32_t> version, width, height;
  if (doc->is_object()) {
    for (const char* key : {"schema_version", "width", "height"})
      if (!doc->contains(key)) return std::nullopt;
    version = u32_of((*doc)["schema_version"]);
    width = u32_of((*doc)["width"]);
    height = u32_of((*doc)["height"]);
  } else if (doc->is_array() && doc->size() == 3) {
    version = u32_of((*doc)[0]);
    width = u32_of((*doc)[1]);
    height = u32_of((*doc)[2]);
  } else {
    return std::nullopt;
  }
  // The version is read (it must be a number) but not compared with anything.
  if (!version || !width || !height || *width == 0 || *height == 0) return std::nullopt;
  return std::pair{*width, *height};
}

void WindowStateStore::set_writer(std::function<void(std::function<void()>)> post) {
  std::lock_guard lock(mutex_);
  post_ = std::move(post);
}

void WindowStateStore::record_size(std::uint32_t width, std::uint32_t height) {
  std::function<void(std::function<void()>)> post;
  {
    std::lock_guard lock(mutex_);
    auto now = clock_.now();
    if (now < last_save_ || now - last_save_ < kSaveInterval) return;
    last_save_ = now;
    pending_ = Size{width, height, next_sequence_++};
    if (write_queued_) return;  // the queued write takes this size
    write_queued_ = true;
    post = post_;
  }
  if (post) {
    post([this] { write_pending(); });
  } else {
    write_pending();
  }
}

void WindowStateStore::write_pending() {
  for (;;) {
    Size size{};
    {
      std::lock_guard lock(mutex_);
      if (!pending_) {
        write_queued_ = false;
        return;
      }
      size = *pending_;
      pending_.reset();
    }
    write(size);
  }
}

void WindowStateStore::save(std::uint32_t width, std::uint32_t height) {
  Size size{};
  {
    std::lock_guard lock(mutex_);
    size = Size{width, height, next_sequence_++};
    pending_.reset();
  }
  write(size);
}

void WindowStateStore::write(const Size& size) {
  std::lock_guard lock(write_mutex_);
  if (size.sequence <= written_) return;  // a newer size is on disk already
  written_ = size.sequence;
  std::string bytes =
      fmt::format(R"({{"schema_version":1,"width":{},"height":{}}})", size.width, size.height);
  if (auto written = util::atomic_write_file(path_, bytes); !written)
    diagnostics::log_info("window_state", fmt::format("窗口大小保存失败: {}", written.error()));
}

std::uint32_t logical_length(std::uint32_t physical, double scale) {
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1.0;
  double value = std::round(double(physical) / scale);  // halves away from zero
  if (value <= 0) return 0;
  if (value >= double(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

platform::LogicalSize initial_window_size(
    std::optional<std::pair<std::uint32_t, std::uint32_t>> loaded,
    const std::vector<platform::MonitorInfo>& monitors) {
  double width = loaded ? loaded->first : kDefaultWidth;
  double height = loaded ? loaded->second : kDefaultHeight;
  double max_width = 0, max_height = 0;
  for (const auto& m : monitors) {
    double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
    max_width = std::max(max_width, m.work_size.width / scale);
    max_height = std::max(max_height, m.work_size.height / scale);
  }
  // A size saved on a larger screen that is gone would open a window beyond every edge.
  if (max_width > 0) width = std::min(width, max_width);
  if (max_height > 0) height = std::min(height, max_height);
  return {std::max(width, double(kMinWidth)), std::max(height, double(kMinHeight))};
}

namespace {
bool yes(const std::expected<bool, std::string>& answer) { return answer.value_or(false); }
}  // namespace

void handle_window_event(platform::AppHandle& app, platform::Window& window,
                         platform::WindowEvent& event) {
  auto store = app.state().get<WindowStateStore>();
  switch (event.kind) {
    case platform::WindowEventKind::resized: {
      if (event.size.width == 0 || event.size.height == 0) return;
      if (yes(window.is_fullscreen()) || yes(window.is_maximized())) return;
      double scale = window.scale_factor().value_or(1.0);
      if (store)
        store->record_size(logical_length(event.size.width, scale),
                           logical_length(event.size.height, scale));
      return;
    }
    case platform::WindowEventKind::close_requested: {
      if (!yes(window.is_fullscreen()) && !yes(window.is_maximized())) {
        auto size = window.inner_size();
        if (size && size->width != 0 && size->height != 0 && store) {
          double scale = window.scale_factor().value_or(1.0);
          store->save(logical_length(size->width, scale), logical_length(size->height, scale));
        }
      }
      // The page decides: quit, or ask first when something is in progress.
      event.prevent_close();
      app.emit("window-close-requested", nullptr);
      return;
    }
    default:
      return;
  }
}

void show_main_window(platform::AppHandle& app) {
  platform::Window* window = app.window(kMainWindowLabel);
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace app
