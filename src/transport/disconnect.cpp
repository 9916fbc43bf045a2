// The user's disconnect of one session.

#include <future>

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "platform/runtime/time.hpp"
#include "transport/close_codes.hpp"
#include "transport/service_core.hpp"
#include "transport/session_internal.hpp"
#include "transport/transport.hpp"

namespace transport {

asio::awaitable<std::expected<TransportStatus, std::string>> TransportService::disconnect(
    std::string session_id) const {
  auto core = core_;
  auto& shared = *core->shared;
  diagnostics::log_info("transport.command",
                        fmt::format("disconnect requested session={}", session_id));
  shared.log(fmt::format("event=disconnect_requested session={}", detail::short_id(session_id)));
  if (auto live = shared.active(session_id)) {
    auto channel = live->control ? live->control->channel() : nullptr;
    if (live->control) live->control->set_released();
    if (channel) {
      // Neither a lost notice nor a missing answer stops the disconnect; each waits 750 ms.
      control::ControlMessage notice;
      notice.value = control::ControlMessage::UserDisconnect{};
      auto sent = co_await runtime::with_timeout(channel->sender->send(std::move(notice)),
                                                 detail::NOTICE_LIMIT);
      (void)sent;
      auto acked = co_await runtime::with_timeout(channel->disconnect_acked.notified(),
                                                  detail::NOTICE_LIMIT);
      (void)acked;
      co_await detail::reset_input_state(*channel);
    }
    shared.finish_user_disconnect(session_id, *live);
    shared.remove_active(session_id);
    if (live->connection)
      live->connection->close(close_code::USER_DISCONNECT.code, close_code::USER_DISCONNECT.reason);
    co_return shared.status_answer();
  }
  auto view = shared.view(session_id);
  if (view && !is_terminal(view->state)) {
    shared.mark_user_disconnected(session_id);
    co_return shared.status_answer();
  }
  std::string error = "ERR_TRANSPORT_NO_DISCONNECTABLE_SESSION";
  diagnostics::log_info("transport.command",
                        fmt::format("disconnect failed session={} error={}", session_id, error));
  co_return std::unexpected(error);
}

std::expected<TransportStatus, std::string> TransportService::disconnect_blocking(
    std::string session_id) const {
  return asio::co_spawn(asio::make_strand(core_->executor), disconnect(std::move(session_id)),
                        asio::use_future)
      .get();
}

}  // namespace transport
