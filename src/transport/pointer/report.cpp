#include "transport/pointer/report.hpp"

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"

namespace pointer {

asio::awaitable<void> report_relay(std::shared_ptr<Reports> reports, std::uint64_t connection,
                                   runtime::Runtime* rt) {
  while (auto line = co_await reports->receive()) {
    co_await rt->spawn_blocking([&] {
      diagnostics::log_info("transport.pointer",
                            fmt::format("connection={} platform=macos {}", connection, *line));
    });
  }
}

}  // namespace pointer
