#pragma once
// The application close codes and reasons the transport sends to its peers. Peers read the
// reason text (the retry rule looks for "user_disconnect" in it), so the texts never change.

#include <cstdint>
#include <string_view>

namespace transport {

struct CloseCode {
  std::uint64_t code;
  std::string_view reason;  // plain ASCII
};

namespace close_code {
inline constexpr CloseCode APPLICATION_SHUTDOWN{0, "application shutdown"};
inline constexpr CloseCode RECONNECT_CANCELLED{0, "reconnect cancelled"};
inline constexpr CloseCode RECEIVER_STOPPED{0, "session receiver stopped"};
inline constexpr CloseCode REPLACED{0, "replaced by new session"};
inline constexpr CloseCode TRUST_REVOKED{1, "trust revoked"};
inline constexpr CloseCode SESSION_FAILED{2, "session failed"};
inline constexpr CloseCode RUNTIME_SUMMARY_CHANGED{3, "runtime summary changed"};
inline constexpr CloseCode HEARTBEAT_TIMEOUT{4, "heartbeat timeout"};
inline constexpr CloseCode POINTER_RECEIVER_FAILED{5, "pointer receiver failed"};
inline constexpr CloseCode HEARTBEAT_FAILED{6, "heartbeat failed"};
inline constexpr CloseCode RECOVERY_PROBE{7, "recovery probe"};
inline constexpr CloseCode KEEP_LOCAL_OUTGOING{8, "keep local outgoing controller"};
inline constexpr CloseCode KEEP_ESTABLISHED_INCOMING{8, "keep established incoming controller"};
inline constexpr CloseCode USER_DISCONNECT{100, "user_disconnect"};
}  // namespace close_code

}  // namespace transport
