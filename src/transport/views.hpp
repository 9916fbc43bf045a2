#pragma once
// The transport's JSON views for the page: the status snapshot and one view per session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/runtime_kind.hpp"
#include "transport/metrics/metrics.hpp"
#include "util/json.hpp"

namespace transport {

enum class TransportSessionState : std::uint8_t {
  connecting = 0,
  authenticating = 1,
  authenticated = 2,
  closed = 3,
  failed = 4,
};
enum class TransportDirection : std::uint8_t { incoming = 0, outgoing = 1 };
/// Why a session ended; `none` is written as null.
enum class SessionCloseReason : std::uint8_t {
  user_disconnect = 0,
  remote_user_disconnect = 1,
  preempted = 2,
  trust_revoked = 3,
  transport_error = 4,
  heartbeat_timeout = 5,
  system_sleep = 6,
  none = 255,
};

std::string_view state_json(TransportSessionState s);
/// "Connecting", ... as log lines print it.
std::string_view state_log(TransportSessionState s);
std::string_view direction_json(TransportDirection d);
std::string_view direction_log(TransportDirection d);
/// nullopt for `none`.
std::optional<std::string_view> close_reason_json(SessionCloseReason r);
/// True for the end states, closed and failed.
bool is_terminal(TransportSessionState s);

struct ProtocolVersionView {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::vector<std::string> capabilities;  // capability names
  util::OrderedJson to_json() const;
};

/// The peer's runtime summary as the page sees it.
struct RemoteRuntimeView {
  std::uint32_t packed = 0;  // capture, injection, platform code, architecture code (low first)
  std::string platform;
  std::string architecture;
  bool capture_ready = false;
  bool injection_ready = false;

  /// Fails (nullopt) for `Unset` values, which never come from a decoded summary.
  static std::optional<RemoteRuntimeView> from_summary(bool capture_ready, bool injection_ready,
                                                       protocol::RuntimePlatform platform,
                                                       protocol::RuntimeArchitecture arch);
  util::OrderedJson to_json() const;
};

struct TransportSessionView {
  std::string session_id;
  std::optional<std::string> discovery_id;
  std::optional<std::string> generation;
  TransportDirection direction = TransportDirection::incoming;
  TransportSessionState state = TransportSessionState::connecting;
  std::string remote_address;
  std::optional<std::string> remote_device_id;
  std::optional<std::string> remote_name;
  std::optional<std::string> remote_fingerprint;
  std::optional<std::string> error;
  SessionCloseReason close_reason = SessionCloseReason::none;
  std::optional<ProtocolVersionView> protocol;
  std::optional<RemoteRuntimeView> remote_runtime;
  std::optional<SessionMetricsView> metrics;
  std::optional<std::string> controller_edge;  // "left", "right", "top", "bottom"
  std::uint64_t created_at_millis = 0;         // ms since the Unix epoch

  util::OrderedJson to_json() const;
};

struct TransportStatus {
  bool endpoint_ready = false;
  std::optional<std::string> endpoint_error;
  std::uint16_t udp_port = 0;
  std::vector<TransportSessionView> sessions;  // newest first

  util::OrderedJson to_json() const;
};

/// Stable sort by creation time, newest first.
void sort_newest_first(std::vector<TransportSessionView>& sessions);

}  // namespace transport
