#include "platform/x11/pasteboard_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/png/png.hpp"
#include "platform/x11/selection.hpp"
#include "platform/x11/x11_errors.hpp"
#include "util/thread.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// One call from a caller thread to the pasteboard thread.
struct Request {
  enum class Kind { read_text, read_image, write_text, write_image } kind;
  std::string text;
  PasteboardImage image;

  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::expected<std::optional<std::vector<std::uint8_t>>, std::string> result;

  void finish(std::expected<std::optional<std::vector<std::uint8_t>>, std::string> r) {
    std::lock_guard lock(mutex);
    result = std::move(r);
    done = true;
    done_cv.notify_all();
  }
  // False when the pasteboard thread did not answer in time.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return done_cv.wait_for(lock, limit, [this] { return done; });
  }
};

class X11Pasteboard final : public Pasteboard, private SelectionLoop::Host {
 public:
  X11Pasteboard(Display* display, X11PasteboardLimits limits)
      : display_(display), limits_(limits), loop_(display, *this, limits.step, limits.read) {
    // Errors on this connection (a requestor window that vanished mid-transfer) are dropped;
    // a lost server only marks it lost, where Xlib's default would end the process.
    x11::watch_connection(display_, &lost_);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int event_base = 0, error_base = 0;
    if (XFixesQueryExtension(display_, &event_base, &error_base)) {
      xfixes_event_base_ = event_base;
      XFixesSelectSelectionInput(display_, loop_.window(), loop_.clipboard_atom(),
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      count_ = 1;
    } else {
      count_ = 0;  // nothing tells us when another program copies
    }
    XFlush(display_);
    thread_ = util::spawn_named_thread("clipboard-x11", [this] { run(); });
  }

  ~X11Pasteboard() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    std::deque<std::shared_ptr<Request>> left;
    {
      std::lock_guard lock(mutex_);
      left.swap(queue_);
    }
    for (auto& r : left) r->finish(std::unexpected(std::string("clipboard closed")));
    // A connection whose server was lost is left as it is: closing it waits for ever on the
    // display lock that the failed read left behind. Closed while still watched, so that a
    // last flush to a server that just went away does not end the process.
    if (!lost_.load()) {
      loop_.close();
      XCloseDisplay(display_);
    }
    x11::forget_connection(display_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  std::expected<void, std::string> obtain() override { return {}; }
  std::int64_t change_count() override { return count_.load(); }
  bool on_change(std::function<void()> changed) override {
    if (xfixes_event_base_ < 0) return false;
    std::lock_guard lock(changed_mutex_);
    changed_ = std::move(changed);
    return true;
  }

  std::expected<std::optional<std::string>, std::string> read_text() override {
    auto r = submit(Request::Kind::read_text, {}, {}, limits_.read + limits_.step);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::nullopt;
    return std::string((*r)->begin(), (*r)->end());
  }

  std::expected<std::optional<PasteboardImage>, std::string> read_image() override {
    auto r = submit(Request::Kind::read_image, {}, {}, limits_.read + limits_.step);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::nullopt;
    // Decoded here, on the caller's thread, so the event loop goes on serving meanwhile.
    auto decoded = png::decode_rgba8(**r, PASTEBOARD_MAX_IMAGE_SIDE);
    if (!decoded) {
      if (decoded.error().kind == png::DecodeError::Kind::too_large) {
        return PasteboardImage{decoded.error().header.width, decoded.error().header.height, {}};
      }
      return std::unexpected("image/png: " + decoded.error().description);
    }
    return PasteboardImage{decoded->width, decoded->height, std::move(decoded->pixels)};
  }

  std::expected<void, std::string> write_text(std::string_view text) override {
    auto r = submit(Request::Kind::write_text, std::string(text), {}, limits_.write);
    if (!r) return std::unexpected(r.error());
    return {};
  }

  std::expected<void, std::string> write_image(PasteboardImage image) override {
    auto r = submit(Request::Kind::write_image, {}, std::move(image), limits_.write);
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  std::expected<std::optional<std::vector<std::uint8_t>>, std::string> submit(
      Request::Kind kind, std::string text, PasteboardImage image,
      std::chrono::milliseconds limit) {
    auto request = std::make_shared<Request>();
    request->kind = kind;
    request->text = std::move(text);
    request->image = std::move(image);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return std::unexpected(std::string("clipboard closed"));
      if (dead_) return std::unexpected(std::string(LOST));
      queue_.push_back(request);
    }
    wake();
    if (!request->wait(limit)) return std::unexpected(std::string("timeout"));
    std::lock_guard lock(request->mutex);
    return std::move(request->result);
  }

  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  // The loop: X events, queued calls and deadlines, waiting in poll() in between.
  void run() {
    const int x_fd = ConnectionNumber(display_);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      if (lost_.load()) {
        fail_all_lost();
        return;
      }
      take_requests();
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event);
      }
      loop_.tick(Clock::now());
      start_next_read();
      XFlush(display_);
      if (XPending(display_) > 0) continue;
      int timeout_ms = -1;
      if (auto deadline = loop_.next_deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        timeout_ms = int(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
      }
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      ::poll(fds, 2, timeout_ms);
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        (void)!::read(wake_fd_, &n, sizeof n);
      }
    }
  }

  // The server is gone: the dead connection's socket would wake poll() at once, for good.
  void fail_all_lost() {
    std::deque<std::shared_ptr<Request>> left;
    {
      std::lock_guard lock(mutex_);
      dead_ = true;
      left.swap(queue_);
    }
    for (auto& r : left) r->finish(std::unexpected(std::string(LOST)));
    for (auto& r : reads_) r->finish(std::unexpected(std::string(LOST)));
    reads_.clear();
    if (auto r = std::move(current_read_)) r->finish(std::unexpected(std::string(LOST)));
  }

  void take_requests() {
    std::deque<std::shared_ptr<Request>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
    }
    for (auto& r : batch) {
      switch (r->kind) {
        case Request::Kind::write_text:
        case Request::Kind::write_image: {
          SelectionLoop::Owned owned;
          if (r->kind == Request::Kind::write_text) {
            owned.text = std::move(r->text);
          } else {
            owned.image = std::move(r->image);
          }
          ++own_takeovers_pending_;
          if (auto ok = loop_.take_ownership(std::move(owned)); !ok) {
            --own_takeovers_pending_;
            r->finish(std::unexpected(ok.error()));
          } else {
            // The count moves before the write returns, so the caller reads the new value.
            if (xfixes_event_base_ >= 0) count_moved();
            r->finish(std::optional<std::vector<std::uint8_t>>{});
          }
          break;
        }
        case Request::Kind::read_text:
        case Request::Kind::read_image:
          reads_.push_back(std::move(r));
          break;
      }
    }
  }

  void start_next_read() {
    while (!reads_.empty() && !loop_.reading()) {
      auto r = reads_.front();
      reads_.pop_front();
      current_read_ = r;
      loop_.start_read(r->kind == Request::Kind::read_text ? SelectionLoop::ReadKind::text
                                                           : SelectionLoop::ReadKind::png,
                       Clock::now());
    }
  }

  void read_finished(
      std::expected<std::optional<std::vector<std::uint8_t>>, std::string> result) override {
    if (auto r = std::move(current_read_)) r->finish(std::move(result));
  }

  void handle(XEvent& event) {
    if (xfixes_event_base_ >= 0 && event.type == xfixes_event_base_ + XFixesSelectionNotify) {
      auto& notice = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
      if (notice.selection != loop_.clipboard_atom()) return;
      if (notice.owner == loop_.window() && own_takeovers_pending_ > 0) {
        --own_takeovers_pending_;  // our own write, counted already
      } else {
        count_moved();
      }
      return;
    }
    loop_.handle(event, Clock::now());
  }

  void count_moved() {
    ++count_;
    std::function<void()> changed;
    {
      std::lock_guard lock(changed_mutex_);
      changed = changed_;
    }
    if (changed) changed();
  }

  static constexpr const char* LOST = "X server connection lost";

  Display* display_;
  std::atomic<bool> lost_{false};
  X11PasteboardLimits limits_;
  SelectionLoop loop_;
  int wake_fd_ = -1;
  int xfixes_event_base_ = -1;
  std::atomic<std::int64_t> count_{0};
  std::mutex changed_mutex_;
  std::function<void()> changed_;
  std::thread thread_;

  std::mutex mutex_;
  bool stopping_ = false;
  bool dead_ = false;  // the server was lost and the loop has ended
  std::deque<std::shared_ptr<Request>> queue_;

  // Pasteboard thread only.
  std::deque<std::shared_ptr<Request>> reads_;
  std::shared_ptr<Request> current_read_;
  int own_takeovers_pending_ = 0;
};

}  // namespace

std::expected<std::shared_ptr<Pasteboard>, std::string> make_x11_pasteboard(
    const std::string& display_name, X11PasteboardLimits limits) {
  const char* name = display_name.empty() ? std::getenv("DISPLAY") : display_name.c_str();
  if (!name || !*name) return std::unexpected(std::string("DISPLAY is not set"));
  Display* display = XOpenDisplay(name);
  if (!display) return std::unexpected("cannot open display " + std::string(name));
  return std::make_shared<X11Pasteboard>(display, limits);
}

}  // namespace platform
