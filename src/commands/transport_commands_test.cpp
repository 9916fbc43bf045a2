#include <gtest/gtest.h>

#include "commands/bodies.hpp"

namespace commands {
namespace {

TEST(ConnectTransport, FailureTextByMarker) {
  struct Case {
    const char* error;
    const char* shown;
  };
  const Case cases[] = {
      {"无法监听 UDP 0.0.0.0:24816：Address already in use (os error 98)",
       "ERR_TRANSPORT_SERVICE_UNAVAILABLE"},
      {"WSAEADDRINUSE 10048", "ERR_TRANSPORT_SERVICE_UNAVAILABLE"},
      {"无法创建高吞吐 UDP Socket：套接字", "ERR_TRANSPORT_SERVICE_UNAVAILABLE"},
      {"端口被占用", "ERR_TRANSPORT_SERVICE_UNAVAILABLE"},
      {"ERR_TRANSPORT_LAN_ONLY", "ERR_TRANSPORT_CONNECT_FAILED"},
      {"ERR_TRANSPORT_TOO_MANY_SESSIONS", "ERR_TRANSPORT_CONNECT_FAILED"},
      {"OS ERROR 5", "ERR_TRANSPORT_CONNECT_FAILED"},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_failure_text(c.error), c.shown) << c.error;
}

}  // namespace
}  // namespace commands
