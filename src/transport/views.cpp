#include "transport/views.hpp"

#include <algorithm>

namespace transport {
namespace {

template <typename T>
util::OrderedJson or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (requires { v->to_json(); }) {
    return v->to_json();
  } else {
    return *v;
  }
}

// Wire codes of the runtime summary; the enumeration's order does not define them.
std::optional<std::uint8_t> platform_code(protocol::RuntimePlatform p) {
  using P = protocol::RuntimePlatform;
  switch (p) {
    case P::Windows:
      return 0;
    case P::Macos:
      return 1;
    case P::Linux:
      return 2;
    case P::Other:
      return 3;
    case P::Unset:
      break;
  }
  return std::nullopt;
}

std::optional<std::uint8_t> architecture_code(protocol::RuntimeArchitecture a) {
  using A = protocol::RuntimeArchitecture;
  switch (a) {
    case A::X86_64:
      return 0;
    case A::Aarch64:
      return 1;
    case A::X86:
      return 2;
    case A::Arm:
      return 3;
    case A::Other:
      return 4;
    case A::Unset:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::string_view state_json(TransportSessionState s) {
  switch (s) {
    case TransportSessionState::connecting:
      return "connecting";
    case TransportSessionState::authenticating:
      return "authenticating";
    case TransportSessionState::authenticated:
      return "authenticated";
    case TransportSessionState::closed:
      return "closed";
    case TransportSessionState::failed:
      return "failed";
  }
  return "failed";
}

std::string_view state_log(TransportSessionState s) {
  switch (s) {
    case TransportSessionState::connecting:
      return "Connecting";
    case TransportSessionState::authenticating:
      return "Authenticating";
    case TransportSessionState::authenticated:
      return "Authenticated";
    case TransportSessionState::closed:
      return "Closed";
    case TransportSessionState::failed:
      return "Failed";
  }
  return "Failed";
}

std::string_view direction_json(TransportDirection d) {
  return d == TransportDirection::incoming ? "incoming" : "outgoing";
}
std::string_view direction_log(TransportDirection d) {
  return d == TransportDirection::incoming ? "Incoming" : "Outgoing";
}

std::optional<std::string_view> close_reason_json(SessionCloseReason r) {
  switch (r) {
    case SessionCloseReason::user_disconnect:
      return "user_disconnect";
    case SessionCloseReason::remote_user_disconnect:
      return "remote_user_disconnect";
    case SessionCloseReason::preempted:
      return "preempted";
    case SessionCloseReason::trust_revoked:
      return "trust_revoked";
    case SessionCloseReason::transport_error:
      return "transport_error";
    case SessionCloseReason::heartbeat_timeout:
      return "heartbeat_timeout";
    case SessionCloseReason::system_sleep:
      return "system_sleep";
    case SessionCloseReason::none:
      break;
  }
  return std::nullopt;
}

bool is_terminal(TransportSessionState s) {
  return s == TransportSessionState::closed || s == TransportSessionState::failed;
}

util::OrderedJson ProtocolVersionView::to_json() const {
  util::OrderedJson j;
  j["major"] = major;
  j["minor"] = minor;
  j["capabilities"] = capabilities;
  return j;
}

std::optional<RemoteRuntimeView> RemoteRuntimeView::from_summary(
    bool capture_ready, bool injection_ready, protocol::RuntimePlatform platform,
    protocol::RuntimeArchitecture arch) {
  auto pc = platform_code(platform);
  auto ac = architecture_code(arch);
  auto pn = protocol::platform_name(platform);
  auto an = protocol::architecture_name(arch);
  if (!pc || !ac || !pn || !an) return std::nullopt;
  RemoteRuntimeView v;
  v.packed = static_cast<std::uint32_t>(capture_ready) |
             static_cast<std::uint32_t>(injection_ready) << 8 |
             static_cast<std::uint32_t>(*pc) << 16 | static_cast<std::uint32_t>(*ac) << 24;
  v.platform = std::string(*pn);
  v.architecture = std::string(*an);
  v.capture_ready = capture_ready;
  v.injection_ready = injection_ready;
  return v;
}

util::OrderedJson RemoteRuntimeView::to_json() const {
  util::OrderedJson j;
  j["platform"] = platform;
  j["architecture"] = architecture;
  j["captureReady"] = capture_ready;
  j["injectionReady"] = injection_ready;
  return j;
}

util::OrderedJson TransportSessionView::to_json() const {
  util::OrderedJson j;
  j["sessionId"] = session_id;
  j["discoveryId"] = or_null(discovery_id);
  j["generation"] = or_null(generation);
  j["direction"] = direction_json(direction);
  j["state"] = state_json(state);
  j["remoteAddress"] = remote_address;
  j["remoteDeviceId"] = or_null(remote_device_id);
  j["remoteName"] = or_null(remote_name);
  j["remoteFingerprint"] = or_null(remote_fingerprint);
  j["error"] = or_null(error);
  auto reason = close_reason_json(close_reason);
  j["closeReason"] = reason ? util::OrderedJson(*reason) : util::OrderedJson(nullptr);
  j["protocol"] = or_null(protocol);
  j["remoteRuntime"] = or_null(remote_runtime);
  j["metrics"] = or_null(metrics);
  j["controllerEdge"] = or_null(controller_edge);
  j["createdAtMillis"] = created_at_millis;
  return j;
}

util::OrderedJson TransportStatus::to_json() const {
  util::OrderedJson j;
  j["endpointReady"] = endpoint_ready;
  j["endpointError"] = or_null(endpoint_error);
  j["udpPort"] = udp_port;
  j["sessions"] = util::OrderedJson::array();
  for (const auto& s : sessions) j["sessions"].push_back(s.to_json());
  return j;
}

void sort_newest_first(std::vector<TransportSessionView>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
    return a.created_at_millis > b.created_at_millis;
  });
}

}  // namespace transport
