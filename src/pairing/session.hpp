#pragma once
// One pairing session on one connected stream: handshake, checks, decisions, saving the peer.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pairing/error.hpp"
#include "pairing/protocol.hpp"
#include "pairing/service.hpp"
#include "pairing/socket.hpp"

namespace pairing {

/// Runs the session to a terminal state (success) or returns the failure that the caller
/// records with fail_session. Owns and closes the stream; drops the receiver on return.
PairingResult<void> run_pairing_session(const std::shared_ptr<PairingShared>& shared,
                                        const std::string& session_id, PairingStream stream,
                                        PairingRole role, DecisionReceiver decisions,
                                        const std::optional<std::string>& pairing_code);

/// The text without U+0020 spaces and U+002D hyphens.
std::string normalize_pairing_code(std::string_view text);

}  // namespace pairing
