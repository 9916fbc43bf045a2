// Bodies of the transport commands and of the transfer-cache commands that tell the peers.

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "diagnostics/diagnostics.hpp"
#include "discovery/discovery.hpp"
#include "identity/identity.hpp"
#include "protocol/input_json.hpp"
#include "transfer/cache.hpp"
#include "transport/transport.hpp"
#include "util/json_text.hpp"

namespace commands {
namespace {

constexpr std::string_view LOG = "transport.command";

util::OrderedJson records_json(const std::vector<transfer::TransferFileInfo>& records) {
  util::OrderedJson rows = util::OrderedJson::array();
  for (const auto& r : records) rows.push_back(r.to_ordered_json());
  return rows;
}

}  // namespace

std::string connect_failure_text(std::string_view error) {
  static constexpr std::array<std::string_view, 4> SERVICE_MARKERS = {"10048", "套接字", "端口",
                                                                      "os error"};
  for (auto marker : SERVICE_MARKERS)
    if (error.find(marker) != std::string_view::npos) return "ERR_TRANSPORT_SERVICE_UNAVAILABLE";
  return "ERR_TRANSPORT_CONNECT_FAILED";
}

platform::BridgeResult body_connect_transport(Call& c) {
  std::string discovery_id = c.args.text("discoveryId").value();
  diagnostics::log_info(LOG, "connect requested discovery_id=" + discovery_id);
  auto endpoint = c.service<discovery::DiscoveryService>()->transport_endpoint(discovery_id);
  if (!endpoint) {
    diagnostics::log_info(LOG,
                          fmt::format("connect endpoint resolution failed discovery_id={} error={}",
                                      discovery_id, endpoint.error()));
    return std::unexpected(endpoint.error());
  }
  diagnostics::log_info(LOG, fmt::format("connect endpoint resolved discovery_id={} endpoint={}",
                                         discovery_id, *endpoint));
  auto status = c.service<transport::TransportService>()->connect(discovery_id, *endpoint);
  if (!status) {
    diagnostics::log_info(LOG, "connect initiation failed error=" + status.error());
    return std::unexpected(connect_failure_text(status.error()));
  }
  return status->to_json();
}

platform::BridgeResult body_disconnect_transport(Call& c) {
  auto status = c.service<transport::TransportService>()->disconnect_blocking(
      c.args.text("sessionId").value());
  if (!status) return std::unexpected(status.error());
  return status->to_json();
}

platform::BridgeResult body_send_transport_pointer(Call& c) {
  auto status = c.service<transport::TransportService>()->send_pointer(
      c.args.text("sessionId").value(), c.args.i32("dx").value(), c.args.i32("dy").value());
  if (!status) return std::unexpected(status.error());
  return status->to_json();
}

platform::BridgeResult body_send_transport_input(Call& c) {
  auto event = c.args.record<protocol::InputEvent>("event", protocol::read_input_event);
  if (!event) return std::unexpected(event.error());
  auto status = c.service<transport::TransportService>()->send_input_blocking(
      c.args.text("sessionId").value(), std::move(*event));
  if (!status) return std::unexpected(status.error());
  return status->to_json();
}

platform::BridgeResult body_refresh_transfer_files(Call& c) {
  c.service<transport::TransportService>()->broadcast_file_query();
  return nullptr;
}

platform::BridgeResult body_get_cached_transfers(Call& c) {
  auto ids = c.service<transport::TransportService>()->get_active_peer_device_ids();
  // The page asks again after every change, and the answer may hold 10,000 records: built
  // value by value it would hold the main thread for tens of milliseconds, so it is written
  // as text once.
  return util::verbatim_json(*c.service<transfer::TransferCacheService>()->visible_files_json(ids));
}

platform::BridgeResult body_upload_files_to_cache(Call& c) {
  auto identity = c.service<identity::DeviceIdentityService>()->status();
  if (!identity) return std::unexpected(identity.error().display());
  auto uploaded = c.service<transfer::TransferCacheService>()->upload_files(
      c.args.text_list("paths").value(), identity->device_id, identity->display_name);
  auto transport = c.service<transport::TransportService>();
  for (const auto& record : uploaded) transport->broadcast_file_offer(record.to_json());
  return records_json(uploaded);
}

platform::BridgeResult body_delete_cached_file(Call& c) {
  std::string file_id = c.args.text("fileId").value();
  if (auto r = c.service<transfer::TransferCacheService>()->delete_file(file_id); !r)
    return std::unexpected(r.error());
  c.service<transport::TransportService>()->broadcast_file_delete(file_id);
  return nullptr;
}

platform::BridgeResult body_clear_all_cached_transfers(Call& c) {
  auto cache = c.service<transfer::TransferCacheService>();
  auto listed = cache->list_files();
  if (auto r = cache->clear_all(); !r) return std::unexpected(r.error());
  auto transport = c.service<transport::TransportService>();
  for (const auto& record : listed) transport->broadcast_file_delete(record.file_id);
  return nullptr;
}

platform::BridgeResult body_clear_older_transfers(Call& c) {
  const std::uint64_t days = c.args.u32("days").value();
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const std::uint64_t now =
      wall.count() < 0 ? 0
                       : static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(wall).count());
  const std::uint64_t span = days * 86'400'000ULL;
  const std::uint64_t cutoff = span > now ? 0 : now - span;
  auto removed = c.service<transfer::TransferCacheService>()->delete_older_than_millis(cutoff);
  if (!removed) return std::unexpected(removed.error());
  auto transport = c.service<transport::TransportService>();
  for (const auto& id : *removed) transport->broadcast_file_delete(id);
  return removed->size();
}

}  // namespace commands
