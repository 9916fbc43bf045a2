// Handing the pointer to the peer at a screen edge, and the table of sessions with a handoff
// under way that the edge-sharing route release reads.

#include <cmath>

#include "transport/control/controller.hpp"
#include "transport/control/handshake.hpp"
#include "transport/service_core.hpp"
#include "transport/transport.hpp"

namespace transport {
namespace {

using control::ControlError;
using control::ControlResult;

/// The ratio along the edge in millionths, rounded half away from zero and clamped to u32.
std::uint32_t handoff_position(double ratio) {
  const double scaled = std::round(ratio * 1'000'000.0);
  if (!(scaled > 0)) return 0;
  if (scaled >= 4'294'967'295.0) return 4'294'967'295u;
  return static_cast<std::uint32_t>(scaled);
}

asio::awaitable<ControlResult<void>> request_on_channel(control::ControlChannel& channel,
                                                        LivePointer* pointer, std::uint64_t epoch,
                                                        std::optional<protocol::EdgeDirection> edge,
                                                        double ratio) {
  auto serial = co_await channel.lease_ops.lock();
  if (!channel.negotiated() || !channel.has_capability(control::cap::INPUT_LEASE) ||
      channel.closing.load())
    co_return std::unexpected(ControlError::protocol("ERR_TRANSPORT_UNSUPPORTED_HANDOFF"));
  if (epoch == 0 || channel.handoff->current_epoch.load() != 0 || !std::isfinite(ratio) ||
      ratio < 0.0 || ratio > 1.0)
    co_return std::unexpected(ControlError::protocol("ERR_TRANSPORT_INVALID_HANDOFF_PARAMS"));
  // No motion flows while the peer decides; what was summed belongs to no lease.
  if (pointer) pointer->stop();
  channel.handoff->return_edge.with([](auto& r) { r.reset(); });
  channel.handoff->return_edge_filled.store(false);

  control::ControlMessage begin;
  begin.value = control::ControlMessage::HandoffBegin{epoch, edge, handoff_position(ratio)};
  auto begun = co_await control::wait_handoff_result(channel, std::move(begin), epoch, true);
  if (!begun) {
    control::ControlMessage cancel;
    cancel.value = control::ControlMessage::HandoffCancel{epoch};
    auto cancelled =
        co_await control::wait_handoff_result(channel, std::move(cancel), epoch, false);
    if (!cancelled)
      co_return std::unexpected(
          ControlError::transport(begun.error().display() +
                                  "; handoff release unconfirmed: " + cancelled.error().display()));
    co_return std::unexpected(begun.error());
  }
  co_await detail::reset_input_state(channel);
  channel.handoff->current_epoch.store(epoch);
  const auto now = channel.context.clock->now();
  channel.handoff->confirmed_renewal.with([&](auto& c) {
    c = control::ConfirmedRenewal{epoch, now};
  });
  if (pointer) pointer->start(epoch);
  co_return ControlResult<void>{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> TransportService::begin_pointer_edge_handoff(
    std::string session_id, std::uint64_t epoch, std::optional<protocol::EdgeDirection> entry_edge,
    double ratio) const {
  auto core = core_;
  auto live = core->shared->active(session_id);
  if (!live) co_return std::unexpected(std::string("ERR_TRANSPORT_NO_AUTHED_SESSION"));
  auto channel = live->control ? live->control->channel() : nullptr;
  if (!channel)
    co_return std::unexpected(
        ControlError::protocol("ERR_TRANSPORT_UNSUPPORTED_HANDOFF").display());
  {
    std::lock_guard lock(core->handoff_mutex);
    core->handoff_channels.insert_or_assign(session_id, channel);
  }
  auto result =
      co_await request_on_channel(*channel, live->pointer.get(), epoch, entry_edge, ratio);
  if (!result) co_return std::unexpected(result.error().display());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> TransportService::cancel_pointer_edge_handoff(
    std::string session_id, std::uint64_t epoch) const {
  auto core = core_;
  auto live = core->shared->active(session_id);
  auto channel = live && live->control ? live->control->channel() : nullptr;
  control::ControlResult<void> outcome;
  if (channel) {
    if (live->pointer) live->pointer->stop();
    outcome = co_await control::cancel_handoff(*channel, epoch);
  } else if (auto kept = handoff_channel(session_id)) {
    // The session is gone: nobody can confirm the release, so its grant is waited out.
    outcome = co_await control::await_confirmed_expiry(*kept, epoch);
  } else {
    co_return std::unexpected(std::string("ERR_TRANSPORT_NO_RELEASE_CREDENTIAL"));
  }
  if (!outcome) co_return std::unexpected(outcome.error().display());
  (void)take_handoff_channel(session_id);
  co_return std::expected<void, std::string>{};
}

std::shared_ptr<control::ControlChannel> TransportService::handoff_channel(
    const std::string& session_id) const {
  std::lock_guard lock(core_->handoff_mutex);
  auto it = core_->handoff_channels.find(session_id);
  return it == core_->handoff_channels.end() ? nullptr : it->second;
}

std::shared_ptr<control::ControlChannel> TransportService::take_handoff_channel(
    const std::string& session_id) const {
  std::lock_guard lock(core_->handoff_mutex);
  auto node = core_->handoff_channels.extract(session_id);
  return node ? node.mapped() : nullptr;
}

}  // namespace transport
