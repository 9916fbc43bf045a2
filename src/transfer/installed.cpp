// The process-wide handles of the transfer code, installed once at start-up.

#include <mutex>

#include "platform/shell.hpp"
#include "transfer/cache.hpp"
#include "transfer/transfer.hpp"
#include "transport/transport.hpp"

namespace transfer {
namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<TransferCacheService> cache;
  platform::AppHandle* app = nullptr;
};

Installed& installed() {
  static Installed value;
  return value;
}

}  // namespace

void init_transfer_service(std::shared_ptr<TransferCacheService> cache, platform::AppHandle* app) {
  auto& i = installed();
  std::lock_guard lock(i.mutex);
  if (!i.cache) i.cache = std::move(cache);
  if (!i.app) i.app = app;
}

std::shared_ptr<TransferCacheService> TRANSFER_CACHE() {
  auto& i = installed();
  std::lock_guard lock(i.mutex);
  return i.cache;
}

platform::AppHandle* TRANSFER_APP_HANDLE() {
  auto& i = installed();
  std::lock_guard lock(i.mutex);
  return i.app;
}

stream::ServeContext installed_serve_context(runtime::Runtime& rt) {
  stream::ServeContext context;
  context.runtime = &rt;
  context.peer_trusted = [](const asio::ip::address& ip) {
    auto* app = TRANSFER_APP_HANDLE();
    if (!app) return false;
    auto transport = app->state().get<transport::TransportService>();
    return transport && transport->shared()->has_authenticated_peer_at(ip);
  };
  context.cache = [] { return TRANSFER_CACHE(); };
  return context;
}

}  // namespace transfer
