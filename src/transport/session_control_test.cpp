// How the end of a receiver task becomes the session's result.

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "transport/service_core.hpp"

namespace transport::detail {
namespace {

using asio::awaitable;
using Text = std::expected<void, std::string>;

awaitable<Text> ends_with(Text result) { co_return result; }
awaitable<Text> throws(std::string what) {
  throw std::runtime_error(what);
  co_return Text{};
}
awaitable<Text> aborted() {
  throw asio::system_error(asio::error::operation_aborted);
  co_return Text{};
}

Text run(awaitable<Text> task) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return done.get();
}

TEST(ReceiverEnd, AThrownExceptionIsTheTasksTextAndAnAbortPassesThrough) {
  struct Case {
    const char* name;
    std::function<awaitable<Text>()> task;
    std::string_view panic;
    Text result;
  };
  const std::vector<Case> cases = {
      {"success", [] { return ends_with({}); }, POINTER_RECEIVER_PANIC, {}},
      {"an error of its own", [] { return ends_with(std::unexpected(std::string("ERR_X"))); },
       POINTER_RECEIVER_PANIC, std::unexpected(std::string("ERR_X"))},
      {"the pointer receiver throws", [] { return throws("boom"); }, POINTER_RECEIVER_PANIC,
       std::unexpected(std::string("鼠标接收任务异常：boom"))},
      {"the heartbeat throws", [] { return throws("boom"); }, HEARTBEAT_PANIC,
       std::unexpected(std::string("心跳任务异常：boom"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(receiver_end(c.task(), std::string(c.panic))), c.result);
  }
  EXPECT_THROW(run(receiver_end(aborted(), std::string(POINTER_RECEIVER_PANIC))),
               asio::system_error);
}

}  // namespace
}  // namespace transport::detail
