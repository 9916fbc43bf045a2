#include "transport/transport.hpp"

#include <fmt/format.h>

#include "transport/close_codes.hpp"

namespace transport {
namespace {

/// Builds the endpoint and records the outcome in the endpoint slot or the endpoint error.
void bind_endpoint(TransportShared& shared, asio::any_io_executor executor,
                   const asio::ip::udp::endpoint& bind) {
  shared.log(fmt::format("event=endpoint_bind_start address={}", format_socket_address(bind)));
  auto bundle = create_endpoint(std::move(executor), bind);
  if (!bundle) {
    shared.log(fmt::format("event=endpoint_bind_failed error={}", bundle.error()));
    shared.set_endpoint_error(bundle.error());
  } else {
    auto port = bundle->port;
    shared.set_endpoint(std::make_shared<EndpointBundle>(std::move(*bundle)));
    shared.log(fmt::format("event=endpoint_ready udp_port={}", port));
  }
  shared.emit_status();
}

}  // namespace

TransportService TransportService::start(TransportSharedDeps deps, asio::any_io_executor executor,
                                         const asio::ip::udp::endpoint& bind) {
  auto shared = std::make_shared<TransportShared>(std::move(deps));
  const bool store_ready = shared->trusted_store() != nullptr;
  shared->log(fmt::format("event=service_start udp_port={} trust_store_ready={}",
                          TRANSPORT_UDP_PORT, store_ready));
  // Without a trusted store no peer could ever authenticate, so the port is never bound.
  if (store_ready) bind_endpoint(*shared, std::move(executor), bind);
  return TransportService(std::move(shared));
}

void TransportService::shutdown() const {
  if (!shared_->set_shutdown()) return;
  if (auto bundle = shared_->endpoint()) {
    bundle->endpoint.close_all(close_code::APPLICATION_SHUTDOWN.code,
                               close_code::APPLICATION_SHUTDOWN.reason);
    shared_->set_endpoint(nullptr);
  }
}

}  // namespace transport
