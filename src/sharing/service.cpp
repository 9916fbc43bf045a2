#include "input/capture_runtime.hpp"
#include "sharing/state.hpp"

namespace sharing {

SharingService SharingService::start(SharingDeps deps) {
  const bool background = deps.background_tasks;
  auto shared = std::make_shared<SharingShared>(std::move(deps));
  util::Clock& clock = *shared->deps().clock;
  auto forwarder = std::make_shared<ReliableForwarder>(shared, shared->queue_handle(), clock);
  if (!background) return SharingService(std::move(shared), std::move(forwarder));
  // The tasks hold weak references and end with the service.
  shared->spawn_detached([forwarder]() -> asio::awaitable<void> { co_await forwarder->run(); });
  shared->spawn_detached(
      [weak = std::weak_ptr<SharingShared>(shared), &clock]() -> asio::awaitable<void> {
        co_await watch_leave_remote(weak, clock);
      });
  return SharingService(std::move(shared), nullptr);
}

SharingService::SharingService(SharingService&& other) noexcept
    : shared_(std::move(other.shared_)), forwarder_task_(std::move(other.forwarder_task_)) {}

SharingService::~SharingService() {
  if (!shared_) return;
  shared_->stopped_.store(true);
  shared_->wake_watcher();
  shared_->set_remote_control_mode(false);
  shared_->queue().close();
}

std::shared_ptr<input::CaptureForwarder> SharingService::forwarder() const {
  return std::make_shared<SharingForwarder>(shared_);
}

SharingStatus SharingService::status() const { return shared_->status(); }

SharingStatus SharingService::status_answer() const { return shared_->status_answer(); }

SharingStatus SharingService::clear_error() {
  shared_->clear_error();
  return shared_->status_answer();
}

void SharingService::reconcile_topology(const std::vector<topology::DisplayMonitor>& monitors) {
  shared_->reconcile_topology(monitors);
}

asio::awaitable<std::expected<SharingStatus, std::string>> SharingService::start_remote_control(
    std::string session_id, input::CaptureService& capture,
    permissions::PermissionService& permissions) {
  auto shared = shared_;
  co_return co_await shared->start_remote_control(std::move(session_id), capture, permissions);
}

asio::awaitable<std::expected<SharingStatus, std::string>> SharingService::stop_remote_control(
    input::CaptureService& capture) {
  auto shared = shared_;
  co_return co_await shared->stop_remote_control(capture);
}

asio::awaitable<std::expected<SharingStatus, std::string>> SharingService::arm_edge(
    std::string session_id, EdgeDirection side, std::vector<topology::DisplayMonitor> displays) {
  auto shared = shared_;
  co_return co_await shared->arm_edge(std::move(session_id), side, std::move(displays));
}

asio::awaitable<std::expected<SharingStatus, std::string>> SharingService::configure_layout(
    EdgeLayout layout, std::vector<topology::DisplayMonitor> displays) {
  auto shared = shared_;
  co_return co_await shared->configure_layout(std::move(layout), std::move(displays));
}

}  // namespace sharing
