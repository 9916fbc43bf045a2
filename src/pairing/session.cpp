#include "pairing/session.hpp"

#include <thread>

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "util/utf8.hpp"

namespace pairing {

namespace {

using namespace std::chrono_literals;

void log(const std::string& message) { diagnostics::log_info("pairing", message); }

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::string comparable_code(std::string_view text) {
  return util::to_upper_unicode(normalize_pairing_code(text));
}

// The code of a Reject read while the peer had not confirmed: its own, else guessed from the
// reason.
PairingRejectCode received_code(const PairingControl& reject, PairingRole role) {
  if (!reject.code.empty()) return reject_code_from_text(reject.code);
  if (reject.reason.find("不允许闪连") != std::string::npos)
    return PairingRejectCode::flash_connect_disallowed;
  if (reject.reason.find("配对码") != std::string::npos)
    return PairingRejectCode::device_code_mismatch;
  return role == PairingRole::responder ? PairingRejectCode::initiator_cancelled
                                        : PairingRejectCode::peer_rejected;
}

}  // namespace

std::string normalize_pairing_code(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '-') out += c;
  return out;
}

PairingResult<void> run_pairing_session(const std::shared_ptr<PairingShared>& shared,
                                        const std::string& session_id, PairingStream stream,
                                        PairingRole role, DecisionReceiver decisions,
                                        const std::optional<std::string>& pairing_code) {
  const std::string sid = short_session_id(session_id);
  const bool responder = role == PairingRole::responder;
  const auto role_name = role_log_name(role);

  if (auto r = stream.set_blocking(); !r) return r;
  log(fmt::format("session={} handshake_start role={} has_code={}", sid, role_name,
                  pairing_code ? "true" : "false"));
  if (auto r = stream.set_nodelay(); !r) return r;
  stream.set_read_timeout(10s);
  stream.set_write_timeout(10s);

  // Each read has its own time-out and partial frames survive them, so without an overall
  // limit a peer sending a byte now and then would hold the session open for good.
  stream.set_deadline(std::chrono::steady_clock::now() + shared->options().identity_exchange_limit);
  auto outcome = protocol::run_handshake(stream, role, shared->identity(), pairing_code);
  stream.set_deadline(std::nullopt);
  if (!outcome) return std::unexpected(outcome.error());
  log(fmt::format("session={} handshake_complete role={}", sid, role_name));
  auto& transport = outcome->transport;
  const VerifiedPeer& peer = outcome->peer;

  auto local = shared->identity().local_identity();
  if (!local) return std::unexpected(PairingError::identity(local.error().display()));

  auto send = [&](const PairingControl& c) {
    return protocol::write_control(transport, stream, c);
  };
  // Both sides refuse a device code that does not name the peer in the same way.
  auto reject_code_mismatch = [&] {
    (void)send(PairingControl::make_reject(PairingRejectCode::device_code_mismatch,
                                           "设备配对码与目标电脑不一致"));
    pause(150ms);
    shared->transition(session_id,
                       SessionTransition::rejected(PairingRejectCode::device_code_mismatch,
                                                   "设备配对码与目标电脑不一致"));
  };

  if (peer.public_key == local->public_key) {
    auto sent =
        send(PairingControl::make_reject(PairingRejectCode::self_identity, "不能与本机身份配对"));
    if (!sent) return sent;
    shared->transition(session_id, SessionTransition::rejected(PairingRejectCode::self_identity,
                                                               "检测到本机身份"));
    return {};
  }

  // The code the user typed names the device they meant; a responder whose key derives to
  // another code is not that device, whatever it answers.
  if (!responder && pairing_code) {
    const std::string typed = comparable_code(*pairing_code);
    const std::string derived = identity::derive_device_code(peer.fingerprint);
    if (typed != derived) {
      log(fmt::format(
          "session={} device_code mismatch (responder key does not derive the typed code, "
          "expected={}, got={}), rejecting",
          sid, typed, derived));
      reject_code_mismatch();
      return {};
    }
  }

  const auto& store = shared->store();
  if (!store) return std::unexpected(PairingError::unavailable("可信设备库不可用"));

  stream.set_read_timeout(250ms);
  stream.set_write_timeout(5s);

  const auto window = shared->options().confirmation_window;
  const util::Clock& clock = *shared->options().clock;
  const std::uint64_t expires = shared->now_millis() + static_cast<std::uint64_t>(window.count());
  log(fmt::format("session={} state=awaiting_confirmation remote_name={} remote_id={} code={}", sid,
                  diagnostics::clip_remote(peer.display_name), peer.device_id,
                  outcome->verification_code));
  shared->transition(session_id, SessionTransition::awaiting_confirmation(
                                     peer, outcome->verification_code, expires));
  const auto deadline = clock.now() + window;

  bool local_confirmed = false;
  bool remote_confirmed = false;

  auto confirm_locally = [&]() -> PairingResult<void> {
    if (auto r = send(PairingControl::make_confirm()); !r) return r;
    shared->transition(session_id, SessionTransition::local_confirmed());
    local_confirmed = true;
    return {};
  };

  if (responder) {
    if (store->trusted_identity(peer.public_key)) {
      log(fmt::format(
          "session={} remote is already trusted! auto-confirming responder without prompt", sid));
      if (auto r = confirm_locally(); !r) return r;
    } else if (outcome->pairing_code && shared->options().flash_disallowed()) {
      log(fmt::format(
          "session={} remote tried flash connect, but local machine disallows flash connect, "
          "rejecting",
          sid));
      (void)send(PairingControl::make_reject(PairingRejectCode::flash_connect_disallowed,
                                             "目标设备不允许闪连，无法发起闪连"));
      pause(150ms);
      shared->transition(session_id,
                         SessionTransition::rejected(PairingRejectCode::flash_connect_disallowed,
                                                     "已拒绝闪连：本机已开启不允许闪连"));
      return {};
    } else if (outcome->pairing_code) {
      const std::string got = comparable_code(*outcome->pairing_code);
      const std::string expected = comparable_code(shared->device_code());
      if (!got.empty() && got == expected) {
        log(fmt::format("session={} device_code matched! auto-confirming responder without prompt",
                        sid));
        if (auto r = confirm_locally(); !r) return r;
      } else {
        log(fmt::format(
            "session={} device_code mismatch (target is not this machine, expected={}, got={}), "
            "rejecting",
            sid, expected, diagnostics::clip_remote(got)));
        reject_code_mismatch();
        return {};
      }
    }
  }

  auto reject_locally = [&] {
    log(fmt::format("session={} local_decision=reject", sid));
    if (responder) {
      (void)send(PairingControl::make_reject(PairingRejectCode::peer_rejected, "对方拒绝了配对"));
      pause(150ms);
      shared->transition(
          session_id, SessionTransition::rejected(PairingRejectCode::peer_rejected, "已拒绝配对"));
    } else {
      (void)send(
          PairingControl::make_reject(PairingRejectCode::initiator_cancelled, "发起方取消了配对"));
      pause(150ms);
      shared->transition(session_id, SessionTransition::rejected(
                                         PairingRejectCode::initiator_cancelled, "已取消配对"));
    }
  };

  auto closed = [&](std::string_view what) {
    log(fmt::format("session={} {}", sid, what));
    shared->transition(session_id, SessionTransition::rejected(PairingRejectCode::connection_closed,
                                                               "对方取消或关闭了配对"));
  };

  for (;;) {
    if (local_confirmed && remote_confirmed) break;
    if (clock.now() >= deadline) {
      shared->transition(session_id, SessionTransition::expired());
      return {};
    }

    auto [status, decision] = decisions.try_receive();
    if (status == DecisionChannel::ReceiveStatus::value) {
      if (*decision == LocalDecision::confirm) {
        log(fmt::format("session={} local_decision=confirm", sid));
        if (auto r = confirm_locally(); !r) return r;
      } else {
        reject_locally();
        return {};
      }
    } else if (status == DecisionChannel::ReceiveStatus::senders_gone) {
      return std::unexpected(PairingError::protocol("配对决策通道已关闭"));
    }

    if (remote_confirmed) {
      if (local_confirmed) continue;
      auto message = protocol::read_control(transport, stream);
      if (message) {
        if (message->confirm) continue;
        PairingRejectCode code = message->code.empty() ? PairingRejectCode::peer_rejected
                                                       : reject_code_from_text(message->code);
        log(fmt::format("session={} remote_decision=reject_after_confirm code={} reason={}", sid,
                        log_name(code), diagnostics::clip_remote(message->reason)));
        shared->transition(session_id, SessionTransition::rejected(code, "对方取消或关闭了配对"));
        return {};
      }
      if (message.error().is_timeout()) continue;
      if (message.error().is_closed()) {
        closed("remote_disconnected_while_awaiting_local");
        return {};
      }
      return std::unexpected(message.error());
    }

    auto message = protocol::read_control(transport, stream);
    if (message) {
      if (message->confirm) {
        log(fmt::format("session={} remote_decision=confirm", sid));
        remote_confirmed = true;
        continue;
      }
      PairingRejectCode code = received_code(*message, role);
      log(fmt::format("session={} remote_decision=reject code={} reason={}", sid, log_name(code),
                      diagnostics::clip_remote(message->reason)));
      std::string text;
      if (responder) {
        text = "对方取消了配对";
      } else if (code == PairingRejectCode::flash_connect_disallowed) {
        text = "配对失败，目标设备不允许闪连";
      } else if (!message->reason.empty() && message->reason != "对方拒绝了配对") {
        text = message->reason;
      } else {
        text = "对方拒绝了配对";
      }
      shared->transition(session_id, SessionTransition::rejected(code, text));
      return {};
    }
    if (message.error().is_timeout()) continue;
    if (message.error().is_closed()) {
      closed("remote_disconnected_or_cancelled");
      return {};
    }
    return std::unexpected(message.error());
  }

  auto saved = store->upsert(peer.public_key, peer.display_name, shared->now_millis());
  if (!saved) return std::unexpected(saved.error());
  log(fmt::format("session={} trusted_device_saved", sid));
  shared->transition(session_id, SessionTransition::paired());
  pause(50ms);
  if (responder)
    log(fmt::format("session={} responder paired successfully with bound device_code={}", sid,
                    shared->device_code()));
  return {};
}

}  // namespace pairing
