// The browser half of the engine: the cache, browse and resolve queries, verification.
#include <fmt/format.h>

#include <algorithm>

#include "platform/mdns/engine.hpp"
#include "platform/mdns/engine_detail.hpp"

namespace mdns {

using namespace detail;

bool Engine::wanted(const ResourceRecord& rr, const std::set<std::string>& srv_targets) const {
  for (const auto& [key, b] : browses_) {
    if (rr.type == TYPE_PTR && same_name(rr.name, b.type)) return true;
    if ((rr.type == TYPE_SRV || rr.type == TYPE_TXT) &&
        rr.name.labels.size() > b.type.labels.size() && rr.name.ends_with(b.type))
      return true;
  }
  return (rr.type == TYPE_A || rr.type == TYPE_AAAA) && srv_targets.count(rr.name.key()) > 0;
}

void Engine::handle_response(const Message& m, const asio::ip::address& source, unsigned iface,
                             TimePoint now) {
  std::vector<const ResourceRecord*> records;
  for (const auto* list : {&m.answers, &m.additionals})
    for (const auto& rr : *list)
      if (rr.rrclass == CLASS_IN) records.push_back(&rr);
  // Service records first, so that the addresses of a host named in this packet's SRV are kept.
  std::stable_partition(records.begin(), records.end(), [](const ResourceRecord* rr) {
    return rr->type != TYPE_A && rr->type != TYPE_AAAA;
  });
  std::set<std::string> srv_targets;
  // Each sender address holds a share of the cache, so that one host cannot crowd out the rest.
  std::map<asio::ip::address, std::size_t> held;
  for (const auto& [k, e] : cache_) {
    if (const auto* srv = std::get_if<SrvData>(&e.rr.data)) srv_targets.insert(srv->target.key());
    ++held[e.source];
  }
  std::set<std::string> this_packet;  // keys of the records stored from this packet
  auto release = [&](const CacheEntry& e) {
    if (auto h = held.find(e.source); h != held.end() && h->second > 0) --h->second;
  };
  std::set<std::pair<std::string, std::uint16_t>> flushed;
  for (const ResourceRecord* rr : records) {
    if (!wanted(*rr, srv_targets)) continue;
    if (const auto* srv = std::get_if<SrvData>(&rr->data)) srv_targets.insert(srv->target.key());
    const std::string key = record_key(*rr);
    if (rr->cache_flush && flushed.insert({rr->name.key(), rr->type}).second) {
      // The sender owns this name and type: older data of others ends in one second.
      each_of_name(cache_, rr->name, [&](const std::string& k, CacheEntry& e) {
        if (k != key && e.rr.type == rr->type && now - e.received > seconds(1))
          e.expires = std::min(e.expires, now + seconds(1));
      });
    }
    auto it = cache_.find(key);
    if (rr->ttl == 0) {
      // Goodbye: forget it in one second, as every cache on the link does.
      if (it != cache_.end()) it->second.expires = std::min(it->second.expires, now + seconds(1));
      continue;
    }
    if (it == cache_.end()) {
      if (held[source] >= MAX_CACHE_PER_SOURCE) continue;
      if (cache_.size() >= MAX_CACHE) {
        // Full: the record closest to its end makes room, but never one this packet brought,
        // or a host's short-lived address and service records would push each other out.
        auto soonest = cache_.end();
        for (auto c = cache_.begin(); c != cache_.end(); ++c)
          if (!this_packet.contains(c->first) &&
              (soonest == cache_.end() || c->second.expires < soonest->second.expires))
            soonest = c;
        if (soonest == cache_.end()) continue;
        release(soonest->second);
        cache_.erase(soonest);
      }
      it = cache_.emplace(key, CacheEntry{}).first;
      it->second.source = source;
      ++held[source];
    } else if (it->second.source != source && held[source] < MAX_CACHE_PER_SOURCE) {
      release(it->second);
      it->second.source = source;
      ++held[source];
    }
    this_packet.insert(key);
    const std::uint32_t ttl = std::min(rr->ttl, MAX_RECEIVED_TTL);
    auto& e = it->second;
    e.rr = *rr;
    e.rr.cache_flush = false;
    e.rr.ttl = ttl;
    e.received = now;
    e.ttl = ttl;
    e.expires = now + seconds(ttl);
    e.interface_index = iface;
    e.refresh_stage = 0;
    e.jitter = std::uniform_real_distribution<double>(0.0, 0.02)(rng_);
  }
}

std::optional<ResolvedService> Engine::resolve(const Instance& inst) const {
  const CacheEntry* srv = nullptr;
  const CacheEntry* txt = nullptr;
  each_of_name(cache_, inst.name, [&](const std::string&, const CacheEntry& e) {
    if (e.rr.type == TYPE_SRV && (!srv || e.received > srv->received)) srv = &e;
    if (e.rr.type == TYPE_TXT && (!txt || e.received > txt->received)) txt = &e;
  });
  if (!srv || !txt) return std::nullopt;
  const auto& srv_data = std::get<SrvData>(srv->rr.data);
  ResolvedService out;
  out.full_name = inst.full_name;
  out.host_name = srv_data.target.to_text();
  out.port = srv_data.port;
  out.txt = TxtProperties::from_strings(std::get<TxtData>(txt->rr.data).strings);
  each_of_name(cache_, srv_data.target, [&](const std::string&, const CacheEntry& e) {
    ScopedAddress a;
    if (const auto* v4 = std::get_if<AData>(&e.rr.data)) {
      a.address = asio::ip::address_v4(v4->address);
    } else if (const auto* v6 = std::get_if<AaaaData>(&e.rr.data)) {
      a.address = asio::ip::address_v6(v6->address);
    } else {
      return;
    }
    a.interface_index = e.interface_index;
    if (const auto* ifc = find_interface(e.interface_index)) a.interface_name = ifc->name;
    out.addresses.push_back(std::move(a));
  });
  if (out.addresses.empty()) return std::nullopt;
  std::sort(out.addresses.begin(), out.addresses.end(), [](const auto& x, const auto& y) {
    return std::pair(x.address.is_v6(), x.address) < std::pair(y.address.is_v6(), y.address);
  });
  return out;
}

void Engine::update_views(TimePoint now) {
  interesting_.clear();
  for (auto& [bkey, b] : browses_) {
    interesting_.insert({b.type.key(), TYPE_PTR});
    std::map<std::string, Name> present;
    each_of_name(cache_, b.type, [&](const std::string&, const CacheEntry& e) {
      if (const auto* ptr = std::get_if<PtrData>(&e.rr.data))
        present.emplace(ptr->target.key(), ptr->target);
    });
    for (auto it = b.instances.begin(); it != b.instances.end();) {
      if (present.count(it->first)) {
        ++it;
        continue;
      }
      event(bkey,
            BrowseEvent{BrowseEvent::Kind::removed, b.type.to_text(), it->second.full_name, {}});
      it = b.instances.erase(it);
    }
    for (const auto& [ikey, name] : present) {
      auto [it, fresh] = b.instances.try_emplace(ikey);
      auto& inst = it->second;
      if (fresh) {
        inst.name = name;
        inst.full_name = name.to_text();
        inst.next_query = now;
        event(bkey, BrowseEvent{BrowseEvent::Kind::found, b.type.to_text(), inst.full_name, {}});
      }
      interesting_.insert({ikey, TYPE_SRV});
      interesting_.insert({ikey, TYPE_TXT});
      auto resolved = resolve(inst);
      if (resolved) {
        auto host = Name::parse(resolved->host_name);
        if (host) {
          interesting_.insert({host->key(), TYPE_A});
          interesting_.insert({host->key(), TYPE_AAAA});
        }
        inst.query_interval = milliseconds(1000);
        if (resolved != inst.resolved) {
          inst.resolved = resolved;
          event(bkey, BrowseEvent{BrowseEvent::Kind::resolved, b.type.to_text(), inst.full_name,
                                  std::move(resolved)});
        }
      }
    }
  }
}

std::expected<void, std::string> Engine::browse(std::string_view service_type, TimePoint now) {
  if (shut_down_) return std::unexpected(std::string("daemon is shut down"));
  auto type = Name::parse(service_type);
  if (!type || type->labels.empty())
    return std::unexpected(fmt::format("bad service type {}", service_type));
  const std::string key = type->key();
  if (browses_.count(key)) return std::unexpected(fmt::format("already browsing {}", key));
  Browse b;
  b.type = *type;
  b.next_query = now + random_delay(20, 120);
  browses_.emplace(key, std::move(b));
  event(key, BrowseEvent{BrowseEvent::Kind::search_started, type->to_text(), "", {}});
  update_views(now);
  return {};
}

std::expected<void, std::string> Engine::verify(std::string_view full_name,
                                                std::chrono::milliseconds timeout, TimePoint now) {
  if (shut_down_) return std::unexpected(std::string("daemon is shut down"));
  auto name = Name::parse(full_name);
  if (!name) return std::unexpected(fmt::format("bad instance name: {}", name.error()));
  bool known = false;
  for (const auto& [bkey, b] : browses_) known = known || b.instances.count(name->key()) > 0;
  if (!known) return std::unexpected(fmt::format("no instance {} is known", full_name));
  verifies_.push_back(Verify{*name, now, now + timeout});
  // No known answers: the instance must answer even if we hold its records.
  // Asked for a unicast reply: a responder that multicast the records a moment ago may not
  // multicast them again within a second, but it can answer us directly.
  queued_.push_back(QueuedQuestion{Question{*name, TYPE_SRV, CLASS_IN, true}, false});
  queued_.push_back(QueuedQuestion{Question{*name, TYPE_TXT, CLASS_IN, true}, false});
  return {};
}

void Engine::send_queries(TimePoint now) {
  std::vector<QueuedQuestion> questions = std::move(queued_);
  queued_.clear();
  for (auto& [bkey, b] : browses_) {
    if (now >= b.next_query) {
      questions.push_back({Question{b.type, TYPE_PTR, CLASS_IN, false}, true});
      b.next_query = now + b.interval;
      b.interval = std::min(b.interval * 2, MAX_BROWSE_INTERVAL);
    }
    for (auto& [ikey, inst] : b.instances) {
      if (inst.resolved || now < inst.next_query) continue;
      questions.push_back({Question{inst.name, TYPE_SRV, CLASS_IN, false}, true});
      questions.push_back({Question{inst.name, TYPE_TXT, CLASS_IN, false}, true});
      each_of_name(cache_, inst.name, [&](const std::string&, const CacheEntry& e) {
        if (const auto* srv = std::get_if<SrvData>(&e.rr.data)) {
          questions.push_back({Question{srv->target, TYPE_A, CLASS_IN, false}, true});
          questions.push_back({Question{srv->target, TYPE_AAAA, CLASS_IN, false}, true});
        }
      });
      inst.next_query = now + inst.query_interval;
      inst.query_interval = std::min(inst.query_interval * 2, MAX_RESOLVE_INTERVAL);
    }
  }
  // Records we still want whose lifetime runs out are asked for at 80, 85, 90 and 95 percent.
  for (auto& [k, e] : cache_) {
    if (e.refresh_stage >= 4 || !interesting_.count({e.rr.name.key(), e.rr.type})) continue;
    if (now < refresh_point(e.received, e.ttl, e.refresh_stage, e.jitter)) continue;
    while (e.refresh_stage < 4 &&
           now >= refresh_point(e.received, e.ttl, e.refresh_stage, e.jitter))
      ++e.refresh_stage;
    questions.push_back({Question{e.rr.name, e.rr.type, CLASS_IN, false}, true});
  }
  if (questions.empty()) return;

  Message m;
  for (const auto& qq : questions) {
    const bool dup = std::any_of(m.questions.begin(), m.questions.end(), [&](const Question& q) {
      return q.type == qq.question.type && same_name(q.name, qq.question.name);
    });
    if (!dup) m.questions.push_back(qq.question);
    for (auto& q : m.questions)
      if (q.type == qq.question.type && same_name(q.name, qq.question.name))
        q.unicast_response = q.unicast_response || qq.question.unicast_response;
  }
  // Known answers: what we hold for a question with more than half its lifetime left.
  // Cache keys are distinct, so no record is listed twice; the list is capped so that a crowded
  // link cannot push a query past the largest packet.
  std::set<std::pair<std::string, std::uint16_t>> listed;
  for (const auto& qq : questions) {
    if (!qq.known_answers || !listed.insert({qq.question.name.key(), qq.question.type}).second)
      continue;
    each_of_name(cache_, qq.question.name, [&](const std::string&, const CacheEntry& e) {
      if (e.rr.type != qq.question.type || m.answers.size() >= MAX_KNOWN_ANSWERS) return;
      const auto left = std::chrono::duration_cast<seconds>(e.expires - now);
      if (left.count() <= 0 || left.count() * 2 <= static_cast<long>(e.ttl)) return;
      ResourceRecord known = e.rr;
      known.ttl = static_cast<std::uint32_t>(left.count());
      m.answers.push_back(std::move(known));
    });
  }
  // An instance under verification must not be suppressed by a known answer.
  std::erase_if(m.answers, [&](const ResourceRecord& rr) {
    return std::any_of(verifies_.begin(), verifies_.end(),
                       [&](const Verify& v) { return same_name(v.instance, rr.name); });
  });
  for (const auto& ifc : interfaces_) send_message(m, ifc.index, std::nullopt);
}

}  // namespace mdns
