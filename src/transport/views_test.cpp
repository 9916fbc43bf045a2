#include "transport/views.hpp"

#include <gtest/gtest.h>

namespace transport {
namespace {

TEST(TransportViews, NeverAuthenticatedSessionIsAllNulls) {
  TransportSessionView v;
  v.session_id = "0123456789abcdef0123456789abcdef";
  v.direction = TransportDirection::outgoing;
  v.discovery_id = "disc-1";
  v.remote_address = "127.0.0.2:24816";
  v.created_at_millis = 1700000000000;
  EXPECT_EQ(util::dump_lossy(v.to_json()),
            "{\"sessionId\":\"0123456789abcdef0123456789abcdef\",\"discoveryId\":\"disc-1\","
            "\"generation\":null,\"direction\":\"outgoing\",\"state\":\"connecting\","
            "\"remoteAddress\":\"127.0.0.2:24816\",\"remoteDeviceId\":null,\"remoteName\":null,"
            "\"remoteFingerprint\":null,\"error\":null,\"closeReason\":null,\"protocol\":null,"
            "\"remoteRuntime\":null,\"metrics\":null,\"controllerEdge\":null,"
            "\"createdAtMillis\":1700000000000}");
}

TEST(TransportViews, AuthenticatedSession) {
  TransportSessionView v;
  v.session_id = "s";
  v.generation = "0011223344556677";
  v.state = TransportSessionState::authenticated;
  v.remote_address = "[::1]:24816";
  v.remote_device_id = "mq-x";
  v.remote_name = "Desk";
  v.remote_fingerprint = "AA";
  v.close_reason = SessionCloseReason::heartbeat_timeout;
  v.protocol = ProtocolVersionView{1, 3, {"reliable_input", "input_lease"}};
  v.remote_runtime = RemoteRuntimeView::from_summary(true, false, protocol::RuntimePlatform::Macos,
                                                     protocol::RuntimeArchitecture::Aarch64);
  ASSERT_TRUE(v.remote_runtime);
  EXPECT_EQ(v.remote_runtime->packed, 0x01010001u);
  v.controller_edge = "left";
  v.created_at_millis = 5;
  auto j = v.to_json();
  EXPECT_EQ(util::dump_lossy(j["protocol"]),
            "{\"major\":1,\"minor\":3,\"capabilities\":[\"reliable_input\",\"input_lease\"]}");
  EXPECT_EQ(util::dump_lossy(j["remoteRuntime"]),
            "{\"platform\":\"macos\",\"architecture\":\"aarch64\",\"captureReady\":true,"
            "\"injectionReady\":false}");
  EXPECT_EQ(j["closeReason"], "heartbeat_timeout");
  EXPECT_EQ(j["state"], "authenticated");
  EXPECT_FALSE(RemoteRuntimeView::from_summary(true, true, protocol::RuntimePlatform::Unset,
                                               protocol::RuntimeArchitecture::X86));
}

TEST(TransportViews, StatusOrderIsNewestFirstAndStable) {
  TransportStatus status;
  status.udp_port = 24816;
  EXPECT_EQ(util::dump_lossy(status.to_json()),
            "{\"endpointReady\":false,\"endpointError\":null,\"udpPort\":24816,\"sessions\":[]}");
  for (auto [id, at] : {std::pair{"a", 1}, {"b", 2}, {"c", 2}, {"d", 0}}) {
    TransportSessionView v;
    v.session_id = id;
    v.created_at_millis = static_cast<std::uint64_t>(at);
    status.sessions.push_back(v);
  }
  sort_newest_first(status.sessions);
  std::string order;
  for (const auto& s : status.sessions) order += s.session_id;
  EXPECT_EQ(order, "bcad");
}

TEST(TransportViews, EnumTexts) {
  EXPECT_EQ(state_log(TransportSessionState::authenticating), "Authenticating");
  EXPECT_EQ(direction_log(TransportDirection::incoming), "Incoming");
  EXPECT_EQ(close_reason_json(SessionCloseReason::system_sleep), "system_sleep");
  EXPECT_FALSE(close_reason_json(SessionCloseReason::none));
}

}  // namespace
}  // namespace transport
