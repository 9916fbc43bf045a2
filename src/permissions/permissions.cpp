#include "permissions/permissions.hpp"

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "protocol/injector.hpp"

namespace permissions {
namespace {

constexpr std::uint64_t WAIT_FOR_USER_MS = 4'999;
constexpr std::string_view DENIED_TEXT = "尚未授权；可打开系统设置手动允许";

std::string detail_for(PermissionState state, bool input_monitoring) {
  switch (state) {
    case PermissionState::not_requested:
      return input_monitoring ? "控制其他电脑时才需要读取本机物理键鼠"
                              : "允许此电脑被控制时才需要发布输入事件";
    case PermissionState::waiting_for_user:
      return "等待在系统提示或系统设置中确认";
    case PermissionState::granted:
      return "系统授权已就绪";
    case PermissionState::revoked:
      return "运行中授权已撤销，输入会话已安全停止";
    default:
      return std::string(DENIED_TEXT);
  }
}

// On a desktop that cannot observe or post input at all, what is missing is not the user's to
// grant: the page names it instead, after this code, which leads the detail of every kind that
// is not granted; the desktop's own reason follows for the logs.
std::string_view lack_code(platform::DesktopLack lack) {
  switch (lack) {
    case platform::DesktopLack::none:
      break;
    case platform::DesktopLack::no_x_server:
      return "ERR_DESKTOP_NO_X_SERVER";
    case platform::DesktopLack::wayland:
      return "ERR_DESKTOP_WAYLAND";
    case platform::DesktopLack::xinput2:
      return "ERR_DESKTOP_XINPUT2_MISSING";
    case platform::DesktopLack::xtest:
      return "ERR_DESKTOP_XTEST_MISSING";
    case platform::DesktopLack::x_extension:
      return "ERR_DESKTOP_X_EXTENSION_MISSING";
    case platform::DesktopLack::connection_lost:
      return "ERR_DESKTOP_X_CONNECTION_LOST";
  }
  return {};
}

util::OrderedJson entry_json(const PermissionEntry& e) {
  util::OrderedJson j;
  j["state"] = state_name(e.state);
  j["detail"] = e.detail;
  return j;
}

}  // namespace

std::string_view state_name(PermissionState state) {
  switch (state) {
    case PermissionState::not_applicable:
      return "not_applicable";
    case PermissionState::not_requested:
      return "not_requested";
    case PermissionState::waiting_for_user:
      return "waiting_for_user";
    case PermissionState::granted:
      return "granted";
    case PermissionState::denied:
      return "denied";
    case PermissionState::revoked:
      return "revoked";
    case PermissionState::restart_required:
      return "restart_required";
  }
  return "denied";
}

util::OrderedJson PermissionStatus::to_json() const {
  util::OrderedJson j;
  j["supported"] = supported;
  j["inputMonitoring"] = entry_json(input_monitoring);
  j["postEvent"] = entry_json(post_event);
  j["accessibility"] = entry_json(accessibility);
  j["captureReady"] = capture_ready;
  j["injectionReady"] = injection_ready;
  j["lastCheckedMillis"] = last_checked_millis;
  return j;
}

bool PermissionStatus::same_view(const PermissionStatus& o) const {
  return supported == o.supported && input_monitoring == o.input_monitoring &&
         post_event == o.post_event && accessibility == o.accessibility &&
         capture_ready == o.capture_ready && injection_ready == o.injection_ready;
}

PermissionService::PermissionService(std::shared_ptr<platform::Desktop> desktop,
                                     std::shared_ptr<util::EventSink> events, PermissionHooks hooks,
                                     util::Clock& clock)
    : desktop_(std::move(desktop)),
      events_(std::move(events)),
      hooks_(std::move(hooks)),
      clock_(clock),
      next_check_(clock.now() + WATCH_PERIOD) {}

PermissionStatus PermissionService::refresh() {
  const auto wall = clock_.wall_millis();
  const std::uint64_t now = wall < 0 ? 0 : static_cast<std::uint64_t>(wall);
  const platform::PrivacyProbe probe = desktop_->privacy_probe();

  PermissionStatus status;
  status.last_checked_millis = now;
  bool changed, capture_lost = false, injection_lost = false, injection_gained = false;
  bool new_reason = false;
  {
    std::lock_guard lock(mutex_);
    auto derive = [&](Tracked& t, bool granted, bool input_monitoring) {
      PermissionState state;
      if (granted) {
        state = PermissionState::granted;
        t.ever_granted = true;
      } else if (t.ever_granted) {
        state = PermissionState::revoked;
      } else if (t.requested_at) {
        const std::uint64_t elapsed = now > *t.requested_at ? now - *t.requested_at : 0;
        state = elapsed <= WAIT_FOR_USER_MS ? PermissionState::waiting_for_user
                                            : PermissionState::denied;
      } else {
        state = PermissionState::not_requested;
      }
      if (!granted && probe.lack != platform::DesktopLack::none) {
        return PermissionEntry{state, fmt::format("{}: {}", lack_code(probe.lack), probe.reason)};
      }
      return PermissionEntry{state, detail_for(state, input_monitoring)};
    };
    status.input_monitoring = derive(input_monitoring_, probe.listen, true);
    status.post_event = derive(post_event_, probe.post, false);
    status.accessibility = derive(accessibility_, probe.accessibility, false);
    status.capture_ready = status.input_monitoring.state == PermissionState::granted &&
                           status.accessibility.state == PermissionState::granted;
    status.injection_ready = status.accessibility.state == PermissionState::granted;
    changed = !last_ || !status.same_view(*last_);
    if (last_) {
      capture_lost = last_->capture_ready && !status.capture_ready;
      injection_lost = last_->injection_ready && !status.injection_ready;
      injection_gained = !last_->injection_ready && status.injection_ready;
    }
    last_ = status;
    if (probe.reason != last_reason_) {
      last_reason_ = probe.reason;
      new_reason = !probe.reason.empty();
    }
  }
  if (new_reason) {
    diagnostics::log_info("permissions", "desktop permissions unavailable: " + probe.reason);
  }
  protocol::set_capture_ready(status.capture_ready);
  protocol::set_injection_ready(status.injection_ready);
  if (hooks_.authorize_injection) {
    const bool before = hooks_.authorize_injection(status.injection_ready);
    if (before != status.injection_ready) {
      diagnostics::log_info(
          "injector",
          fmt::format("event=macos_injection_authorized authorized={}", status.injection_ready));
    }
  }
  if (changed && events_) events_->emit("permission-status-changed", status.to_json());
  auto run = [&](const std::function<void()>& reaction) {
    if (!reaction) return;
    if (hooks_.spawn) {
      hooks_.spawn(reaction);
    } else {
      reaction();
    }
  };
  if (capture_lost) run(hooks_.stop_remote_control);
  if (injection_lost) {
    diagnostics::log_info("permissions", "injection permission revoked; native injector gated");
  }
  if (injection_gained) run(hooks_.refresh_runtime_summary);
  return status;
}

std::expected<void, std::string> PermissionService::ensure_capture_ready() {
  if (!refresh().capture_ready) {
    return std::unexpected(std::string("ERR_PERMISSION_INPUT_MONITORING"));
  }
  return {};
}

std::expected<PermissionStatus, std::string> PermissionService::request(PermissionRole role) {
  const auto wall = clock_.wall_millis();
  const std::uint64_t now = wall < 0 ? 0 : static_cast<std::uint64_t>(wall);
  {
    std::lock_guard lock(mutex_);
    (role == PermissionRole::control_remote ? input_monitoring_ : post_event_).requested_at = now;
    accessibility_.requested_at = now;
  }
  if (role == PermissionRole::control_remote) {
    desktop_->request_listen_access();
  } else {
    desktop_->request_post_access();
  }
  desktop_->request_accessibility_prompt();
  auto status = refresh();
  watcher_wake_->notify_one();  // the answer is awaited: the watcher ticks again
  return status;
}

std::expected<void, std::string> PermissionService::open_permission_settings(PermissionKind kind) {
  // No settings pane exists for these permissions on this desktop, so nothing is started.
  const platform::PrivacyProbe probe = desktop_->privacy_probe();
  const bool granted =
      kind == PermissionKind::input_monitoring ? probe.listen : probe.accessibility;
  if (granted) return {};
  return std::unexpected("ERR_PERMISSION_OPEN_SETTINGS: " +
                         (probe.reason.empty() ? std::string("not granted") : probe.reason));
}

PermissionService::~PermissionService() { watcher_wake_->notify_one(); }

bool PermissionService::time_can_change() const {
  std::lock_guard lock(mutex_);
  if (!last_) return true;
  for (const PermissionEntry* e :
       {&last_->input_monitoring, &last_->post_event, &last_->accessibility})
    if (e->state == PermissionState::waiting_for_user) return true;
  return false;
}

void PermissionService::tick(std::chrono::steady_clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    if (now < next_check_) return;
    next_check_ = now + WATCH_PERIOD;
  }
  (void)refresh();
}

std::chrono::steady_clock::time_point PermissionService::next_deadline() const {
  std::lock_guard lock(mutex_);
  return next_check_;
}

namespace {

// `notices`: the desktop calls the watcher's wake-up whenever its answers may change. Then a
// refresh between notices could only find what the last one found, unless a request waits for
// the user, and the watcher sleeps instead of ticking: an idle program keeps no 2 s timer.
asio::awaitable<void> watch(std::weak_ptr<PermissionService> weak, bool notices) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<runtime::Notify> asleep;
    {
      auto service = weak.lock();
      if (!service) co_return;
      deadline = service->next_deadline();
      if (notices && !service->time_can_change()) asleep = service->watcher_wake();
    }
    if (asleep) {
      co_await asleep->notified();
      auto service = weak.lock();
      if (!service) co_return;
      // A notice is a change (or a request): refreshed now, not at the next tick.
      (void)service->refresh();
      continue;
    }
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    auto service = weak.lock();
    if (!service) co_return;
    service->tick(std::chrono::steady_clock::now());
  }
}

}  // namespace

std::shared_ptr<PermissionService> start_permission_service(
    std::shared_ptr<platform::Desktop> desktop, std::shared_ptr<util::EventSink> events,
    PermissionHooks hooks, asio::any_io_executor executor) {
  auto service = std::make_shared<PermissionService>(desktop, std::move(events), std::move(hooks));
  const bool notices =
      desktop->on_privacy_change([weak = std::weak_ptr<runtime::Notify>(service->watcher_wake())] {
        if (auto wake = weak.lock()) wake->notify_one();
      });
  (void)service->refresh();
  asio::co_spawn(asio::make_strand(executor), watch(service, notices), asio::detached);
  return service;
}

}  // namespace permissions
