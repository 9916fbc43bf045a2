#pragma once
// What the controlling machine does on one session's channel: ask the peer to take or give
// back input, wait out its grant, and send reliable input under the lease epoch.

#include <cstdint>

#include <asio/awaitable.hpp>

#include "protocol/input_event.hpp"
#include "transport/control/channel.hpp"
#include "transport/control/codec.hpp"
#include "transport/control/handoff_state.hpp"

namespace control {

/// Sends a HandoffBegin (`begin`) or HandoffCancel and waits up to 1.5 s for the HandoffResult
/// of (epoch, begin). A refusal by the peer is an Injection error carrying its text.
asio::awaitable<ControlResult<void>> wait_handoff_result(ControlChannel& channel,
                                                         ControlMessage message,
                                                         std::uint64_t epoch, bool begin);
/// The send and the wait of wait_handoff_result, without its limit.
asio::awaitable<ControlResult<void>> request_handoff(ControlChannel& channel,
                                                     ControlMessage message,
                                                     runtime::OneshotReceiver<TextResult> result);
/// Takes input back from the peer; falls back to waiting out its grant when the peer does not
/// answer.
asio::awaitable<ControlResult<void>> cancel_handoff(ControlChannel& channel, std::uint64_t epoch);
/// Gives the lease up locally and waits until 6 s after the last confirmed renewal.
asio::awaitable<ControlResult<void>> await_confirmed_expiry(ControlChannel& channel,
                                                            std::uint64_t epoch);
/// Sends one key, button, wheel or state-sync event under `epoch`, in the negotiated key
/// encoding, and records it in the channel's outgoing input state once written.
asio::awaitable<ControlResult<void>> send_reliable_input(ControlChannel& channel,
                                                         std::uint64_t epoch,
                                                         protocol::InputEvent event);

}  // namespace control
