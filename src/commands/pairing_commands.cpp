// Bodies of the pairing and transport commands.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/bodies.hpp"
#include "diagnostics/diagnostics.hpp"
#include "discovery/discovery.hpp"
#include "identity/identity.hpp"
#include "pairing/service.hpp"
#include "transport/transport.hpp"

namespace commands {
namespace {

constexpr const char* LOG = "pairing.command";

platform::BridgeResult status_or_friendly(const pairing::PairingResult<pairing::PairingStatus>& r,
                                          std::string_view verb, const std::string& session) {
  if (!r) {
    diagnostics::log_info(
        LOG, fmt::format("{} failed session={} error={}", verb, session, r.error().display()));
    return std::unexpected(r.error().user_friendly_message());
  }
  return r->to_json();
}

}  // namespace

platform::BridgeResult body_get_device_code(Call& c) {
  return c.service<pairing::PairingService>()->device_code();
}

platform::BridgeResult body_pairing_status(Call& c) {
  return c.service<pairing::PairingService>()->shared()->status_answer().to_json();
}

platform::BridgeResult body_start_pairing(Call& c) {
  std::string discovery_id = c.args.text("discoveryId").value();
  auto code = c.args.optional_text("pairingCode").value();
  diagnostics::log_info(LOG, fmt::format("start requested discovery_id={} has_code={}",
                                         discovery_id, code ? "true" : "false"));
  auto endpoints = c.service<discovery::DiscoveryService>()->pairing_endpoints(discovery_id);
  if (!endpoints) {
    diagnostics::log_info(LOG, fmt::format("start rejected discovery_id={} error={}", discovery_id,
                                           endpoints.error()));
    return std::unexpected(endpoints.error());
  }
  diagnostics::log_info(LOG, fmt::format("endpoints resolved discovery_id={} endpoints={}",
                                         discovery_id, fmt::join(*endpoints, ",")));
  auto status =
      c.service<pairing::PairingService>()->start_outgoing(discovery_id, *endpoints, code);
  if (!status) {
    diagnostics::log_info(LOG, fmt::format("start failed error={}", status.error().display()));
    return std::unexpected(status.error().user_friendly_message());
  }
  return status->to_json();
}

platform::BridgeResult body_confirm_pairing(Call& c) {
  std::string session = c.args.text("sessionId").value();
  diagnostics::log_info(LOG, "confirm requested session=" + session);
  return status_or_friendly(c.service<pairing::PairingService>()->confirm(session), "confirm",
                            session);
}

platform::BridgeResult body_reject_pairing(Call& c) {
  std::string session = c.args.text("sessionId").value();
  diagnostics::log_info(LOG, "reject requested session=" + session);
  return status_or_friendly(c.service<pairing::PairingService>()->reject(session), "reject",
                            session);
}

platform::BridgeResult body_delete_trusted_device(Call& c) {
  std::string device_id = c.args.text("deviceId").value();
  const std::string shown = identity::short_device_id(device_id);
  diagnostics::log_info(LOG, "delete trusted requested device=" + shown);
  auto status = c.service<pairing::PairingService>()->delete_trusted(device_id);
  if (!status) {
    diagnostics::log_info(LOG, fmt::format("delete trusted failed device={} error={}", shown,
                                           status.error().display()));
    return std::unexpected(status.error().display());
  }
  c.service<transport::TransportService>()->revoke_local_trust(device_id);
  diagnostics::log_info(LOG, "delete trusted completed device=" + shown);
  return status->to_json();
}

platform::BridgeResult body_transport_status(Call& c) {
  return c.service<transport::TransportService>()->status_answer().to_json();
}

}  // namespace commands
