#include "platform/mdns/engine.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/mdns/engine_detail.hpp"

namespace mdns {

using namespace detail;

Engine::Engine(std::uint32_t seed) : rng_(seed) {}

milliseconds Engine::random_delay(int low_ms, int high_ms) {
  return milliseconds(std::uniform_int_distribution<int>(low_ms, high_ms)(rng_));
}

void Engine::event(std::string browse_key, std::variant<DaemonEvent, BrowseEvent> e) {
  events_.push_back(EngineEvent{std::move(browse_key), std::move(e)});
}

const NetworkInterface* Engine::find_interface(unsigned index) const {
  for (const auto& i : interfaces_)
    if (i.index == index) return &i;
  return nullptr;
}

void Engine::on_packet(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from,
                       unsigned interface_index, TimePoint now) {
  if (shut_down_) return;
  auto m = decode(packet);
  if (!m || m->opcode() != 0 || m->rcode() != 0) {
    ++dropped_;
    return;
  }
  if (m->is_response()) {
    // Responses come from port 5353; anything else is not multicast DNS.
    if (from.port() != MDNS_PORT) {
      ++dropped_;
      return;
    }
    handle_response(*m, from.address(), interface_index, now);
    update_views(now);
  } else {
    handle_query(*m, from, interface_index, now);
  }
  tick(now);
}

void Engine::tick(TimePoint now) {
  if (shut_down_) return;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now < it->at) {
      ++it;
      continue;
    }
    Pending p = std::move(*it);
    it = pending_.erase(it);
    send_response(p.interface_index, std::move(p.answers), {}, now, true);
  }
  for (auto& [key, own] : own_) {
    if (own.announce_at.empty() || now < own.announce_at.front()) continue;
    own.announce_at.erase(own.announce_at.begin());
    for (const auto& ifc : interfaces_) {
      send_response(ifc.index, own_records(own, ifc), {}, now, true);
      if (own.announced_on.insert(ifc.index).second)
        event("",
              DaemonEvent{DaemonEvent::Kind::announced, own.info.full_name().to_text(), ifc.name});
    }
  }
  bool changed = false;
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (now >= it->second.expires) {
      it = cache_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  for (auto it = verifies_.begin(); it != verifies_.end();) {
    bool answered = false;
    each_of_name(cache_, it->instance, [&](const std::string&, const CacheEntry& e) {
      if (e.rr.type == TYPE_SRV && e.received >= it->started) answered = true;
    });
    if (answered) {
      it = verifies_.erase(it);
      continue;
    }
    if (now < it->deadline) {
      ++it;
      continue;
    }
    const Name gone = it->instance;
    std::erase_if(cache_, [&](const auto& kv) {
      const auto& rr = kv.second.rr;
      if (same_name(rr.name, gone)) return true;
      const auto* ptr = std::get_if<PtrData>(&rr.data);
      return ptr && same_name(ptr->target, gone);
    });
    changed = true;
    it = verifies_.erase(it);
  }
  if (changed) update_views(now);
  send_queries(now);
}

std::optional<TimePoint> Engine::next_deadline() const {
  if (shut_down_) return std::nullopt;
  std::optional<TimePoint> best;
  auto consider = [&](TimePoint t) {
    if (!best || t < *best) best = t;
  };
  for (const auto& p : pending_) consider(p.at);
  for (const auto& [k, own] : own_)
    if (!own.announce_at.empty()) consider(own.announce_at.front());
  for (const auto& [k, e] : cache_) {
    consider(e.expires);
    if (e.refresh_stage < 4 && interesting_.count({e.rr.name.key(), e.rr.type}))
      consider(refresh_point(e.received, e.ttl, e.refresh_stage, e.jitter));
  }
  for (const auto& [k, b] : browses_) {
    if (interfaces_.empty()) break;
    consider(b.next_query);
    for (const auto& [ik, inst] : b.instances)
      if (!inst.resolved) consider(inst.next_query);
  }
  for (const auto& v : verifies_) consider(v.deadline);
  if (!queued_.empty() && !interfaces_.empty()) consider(TimePoint::min());
  return best;
}

void Engine::shutdown(TimePoint now) {
  if (shut_down_) return;
  (void)now;
  for (const auto& [key, own] : own_) {
    for (const auto& ifc : interfaces_) {
      Message m;
      m.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
      for (auto rr : own_records(own, ifc)) {
        rr.ttl = 0;
        m.answers.push_back(std::move(rr));
      }
      send_message(m, ifc.index, std::nullopt);
    }
  }
  for (const auto& [key, b] : browses_)
    event(key, BrowseEvent{BrowseEvent::Kind::search_stopped, b.type.to_text(), "", {}});
  own_.clear();
  browses_.clear();
  verifies_.clear();
  pending_.clear();
  queued_.clear();
  cache_.clear();
  shut_down_ = true;
}

std::vector<Outgoing> Engine::take_outgoing() { return std::exchange(outgoing_, {}); }

std::vector<EngineEvent> Engine::take_events() { return std::exchange(events_, {}); }

}  // namespace mdns
