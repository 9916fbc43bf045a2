#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "diagnostics/diagnostics.hpp"
#include "topology/topology.hpp"

namespace topology {

TopologyResult current_topology(DisplayCache& displays) {
  platform::Desktop& desktop = *displays.desktop();
  // One reading of the system answers the whole pass.
  const auto hold = desktop.hold_displays();
  auto primary = desktop.primary_monitor();
  if (!primary) return std::unexpected(std::move(primary.error()));
  auto records = read_display_records(desktop);
  if (!records) return std::unexpected(std::move(records.error()));
  std::vector<DisplayGeometry> own;
  own.reserve(records->size());
  for (const auto& d : *records) own.push_back(quartz_geometry(d));
  displays.replace(std::move(own));
  auto shell = desktop.shell_monitors();
  if (!shell) return std::unexpected(std::move(shell.error()));
  MatchedMonitors built = build_display_monitors(*records, *shell, *primary);
  if (!built.matched.empty()) displays.replace(std::move(built.matched));
  sort_monitors(built.monitors);
  return std::move(built.monitors);
}

struct TopologyService::Shared {
  TopologyDeps deps;
  std::atomic<bool> stopped{false};
  mutable std::mutex mutex;  // held only to copy, or to compare and store
  TopologyResult last;
  std::chrono::steady_clock::time_point next_query;
};

TopologyService::TopologyService(TopologyDeps deps) : shared_(std::make_shared<Shared>()) {
  shared_->deps = std::move(deps);
  shared_->last = current_topology(*shared_->deps.displays);
  // The watcher's first tick is consumed without work: the next query is one period away.
  shared_->next_query = shared_->deps.clock->now() + WATCH_PERIOD;
}

TopologyService::~TopologyService() { shared_->stopped.store(true); }

TopologyResult TopologyService::status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->last;
}

std::chrono::steady_clock::time_point TopologyService::next_deadline() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->next_query;
}

namespace {

void watcher_step(TopologyService::Shared& shared, std::chrono::steady_clock::time_point now);

}  // namespace

void TopologyService::tick(std::chrono::steady_clock::time_point now) {
  watcher_step(*shared_, now);
}

namespace {

void watcher_step(TopologyService::Shared& shared, std::chrono::steady_clock::time_point now) {
  {
    std::lock_guard lock(shared.mutex);
    if (now < shared.next_query) return;
    shared.next_query = now + WATCH_PERIOD;
  }
  TopologyResult fresh = current_topology(*shared.deps.displays);
  {
    std::lock_guard lock(shared.mutex);
    // Lists compare field by field, errors by text; a list and an error always differ.
    if (fresh == shared.last) return;
    shared.last = fresh;
  }
  if (!fresh) {
    diagnostics::log_info("topology", "event=topology_query_error error=" + fresh.error());
    shared.deps.events->emit("display-topology-changed", util::OrderedJson(fresh.error()));
    return;
  }
  diagnostics::log_info("topology", topology_changed_line(*fresh));
  if (shared.deps.change_hook) {
    if (auto hook = shared.deps.change_hook()) hook->reconcile_topology(*fresh);
  }
  shared.deps.events->emit("display-topology-changed", topology_json(*fresh));
}

asio::awaitable<void> watch(std::shared_ptr<TopologyService::Shared> shared) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!shared->stopped.load()) {
    std::chrono::steady_clock::time_point deadline;
    {
      std::lock_guard lock(shared->mutex);
      deadline = shared->next_query;
    }
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    if (shared->stopped.load()) co_return;
    watcher_step(*shared, shared->deps.clock->now());
  }
}

}  // namespace

std::shared_ptr<TopologyService> TopologyService::start(TopologyDeps deps,
                                                        asio::any_io_executor executor) {
  auto service = std::make_shared<TopologyService>(std::move(deps));
  asio::co_spawn(asio::make_strand(executor), watch(service->shared_), asio::detached);
  return service;
}

}  // namespace topology
