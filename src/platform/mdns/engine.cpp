#include "platform/mdns/engine.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace mdns {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::size_t MAX_CACHE = 4096;  // records; a flood cannot grow memory past it
constexpr milliseconds MAX_BROWSE_INTERVAL{3'600'000};
constexpr milliseconds MAX_RESOLVE_INTERVAL{60'000};
constexpr std::size_t MAX_KNOWN_ANSWERS = 40;  // records in one query
constexpr std::uint32_t LEGACY_TTL = 10;       // s, answers to one-shot queriers
const Name SERVICES_NAME = *Name::parse("_services._dns-sd._udp.local.");

std::string record_key(const ResourceRecord& rr) {
  std::string key = rr.name.key();
  key.push_back('\0');
  key.push_back(static_cast<char>(rr.type >> 8));
  key.push_back(static_cast<char>(rr.type & 0xFF));
  const auto data = canonical_rdata(rr);
  key.append(data.begin(), data.end());
  return key;
}

bool same_record(const ResourceRecord& a, const ResourceRecord& b) {
  return a.type == b.type && same_name(a.name, b.name) && canonical_rdata(a) == canonical_rdata(b);
}

ResourceRecord make_record(Name name, std::uint16_t type, bool unique, std::uint32_t ttl,
                           RecordData data) {
  ResourceRecord rr;
  rr.name = std::move(name);
  rr.type = type;
  rr.cache_flush = unique;
  rr.ttl = ttl;
  rr.data = std::move(data);
  return rr;
}

ResourceRecord address_record(const Name& host, const asio::ip::address& a) {
  if (a.is_v4()) return make_record(host, TYPE_A, true, HOST_TTL, AData{a.to_v4().to_bytes()});
  return make_record(host, TYPE_AAAA, true, HOST_TTL, AaaaData{a.to_v6().to_bytes()});
}

std::vector<std::string> txt_strings(const std::map<std::string, std::string>& txt) {
  std::vector<std::string> out;
  for (const auto& [k, v] : txt) out.push_back(k + "=" + v);
  // An empty TXT record still holds one empty string.
  if (out.empty()) out.emplace_back();
  return out;
}

// When a cached record is asked for again: 80, 85, 90 and 95 percent of its lifetime, each
// moved by up to 2 percent so that the caches on a link do not all ask at once.
TimePoint refresh_point(TimePoint received, std::uint32_t ttl, int stage, double jitter) {
  const double fraction = 0.80 + 0.05 * stage + jitter;
  return received +
         std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(ttl * fraction));
}

// The cache key begins with the lower-cased name and a NUL, so one name's records sit together.
template <class Cache, class F>
void each_of_name(Cache& cache, const Name& name, F f) {
  std::string prefix = name.key();
  prefix.push_back('\0');
  for (auto it = cache.lower_bound(prefix);
       it != cache.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
    if (same_name(it->second.rr.name, name)) f(it->first, it->second);
}

void push_unique(std::vector<ResourceRecord>& list, const ResourceRecord& rr) {
  for (const auto& r : list)
    if (same_record(r, rr)) return;
  list.push_back(rr);
}

}  // namespace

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

// ---- responder --------------------------------------------------------------------------

std::vector<ResourceRecord> Engine::own_records(const Own& own, const NetworkInterface& ifc) const {
  const auto& info = own.info;
  const Name full = info.full_name();
  std::vector<ResourceRecord> out;
  out.push_back(make_record(info.type(), TYPE_PTR, false, SERVICE_TTL, PtrData{full}));
  out.push_back(make_record(SERVICES_NAME, TYPE_PTR, false, SERVICE_TTL, PtrData{info.type()}));
  out.push_back(
      make_record(full, TYPE_SRV, true, HOST_TTL, SrvData{0, 0, info.port(), info.host()}));
  out.push_back(make_record(full, TYPE_TXT, true, SERVICE_TTL, TxtData{txt_strings(info.txt())}));
  std::vector<asio::ip::address> addresses = info.addresses();
  if (info.automatic_addresses())
    addresses.insert(addresses.end(), ifc.addresses.begin(), ifc.addresses.end());
  for (const auto& a : addresses) push_unique(out, address_record(info.host(), a));
  return out;
}

std::map<unsigned, std::vector<ResourceRecord>> Engine::records_by_interface(const Own& own) const {
  std::map<unsigned, std::vector<ResourceRecord>> out;
  for (const auto& ifc : interfaces_) out[ifc.index] = own_records(own, ifc);
  return out;
}

// A record that is gone gets a goodbye; a unique record whose name and type live on is
// replaced by the cache-flush bit of the next announcement instead.
void Engine::send_goodbyes_for_vanished(
    const std::map<unsigned, std::vector<ResourceRecord>>& before,
    const std::map<unsigned, std::vector<ResourceRecord>>& after) {
  for (const auto& [iface, old_records] : before) {
    auto it = after.find(iface);
    if (it == after.end() || find_interface(iface) == nullptr) continue;
    std::vector<ResourceRecord> bye;
    for (const auto& old : old_records) {
      bool kept = false;
      for (const auto& r : it->second) {
        if (same_record(r, old) ||
            (old.cache_flush && r.type == old.type && same_name(r.name, old.name))) {
          kept = true;
          break;
        }
      }
      if (!kept) {
        ResourceRecord b = old;
        b.ttl = 0;
        bye.push_back(std::move(b));
      }
    }
    if (bye.empty()) continue;
    Message m;
    m.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
    m.answers = std::move(bye);
    send_message(m, iface, std::nullopt);
  }
}

void Engine::set_interfaces(const std::vector<NetworkInterface>& interfaces, TimePoint now) {
  std::vector<NetworkInterface> usable;
  for (const auto& i : interfaces)
    if (i.usable()) usable.push_back(i);
  if (usable == interfaces_) return;
  std::map<std::string, std::map<unsigned, std::vector<ResourceRecord>>> before;
  for (const auto& [key, own] : own_) before[key] = records_by_interface(own);
  interfaces_ = std::move(usable);
  for (auto& [key, own] : own_) {
    send_goodbyes_for_vanished(before[key], records_by_interface(own));
    own.announce_at = {now, now + seconds(1)};
    std::erase_if(own.announced_on, [&](unsigned i) { return find_interface(i) == nullptr; });
  }
  std::erase_if(pending_,
                [&](const Pending& p) { return find_interface(p.interface_index) == nullptr; });
  std::string names;
  for (const auto& i : interfaces_) names += (names.empty() ? "" : ",") + i.name;
  event("", DaemonEvent{DaemonEvent::Kind::interfaces_changed, names, ""});
  // Browsing starts over on the new set of links.
  for (auto& [key, b] : browses_) {
    b.next_query = now + random_delay(20, 120);
    b.interval = milliseconds(1000);
  }
}

std::expected<void, std::string> Engine::register_service(ServiceInfo info, TimePoint now) {
  if (shut_down_) return std::unexpected(std::string("daemon is shut down"));
  const std::string key = info.full_name().key();
  auto it = own_.find(key);
  if (it != own_.end()) {
    auto before = records_by_interface(it->second);
    it->second.info = std::move(info);
    send_goodbyes_for_vanished(before, records_by_interface(it->second));
  } else {
    it = own_.emplace(key, Own{std::move(info), {}, {}}).first;
  }
  it->second.announce_at = {now, now + seconds(1)};
  return {};
}

void Engine::send_message(const Message& m, unsigned interface_index,
                          std::optional<asio::ip::udp::endpoint> to) {
  auto bytes = encode(m);
  if (!bytes) {
    if (bytes.error() != last_error_) {
      last_error_ = bytes.error();
      event("",
            DaemonEvent{DaemonEvent::Kind::error, "cannot encode packet: " + bytes.error(), ""});
    }
    return;
  }
  outgoing_.push_back(Outgoing{std::move(*bytes), interface_index, std::move(to)});
}

void Engine::send_response(unsigned interface_index, std::vector<ResourceRecord> answers,
                           std::vector<ResourceRecord> additionals, TimePoint now,
                           bool rate_limit) {
  // A record goes out on a link at most once a second.
  if (rate_limit) {
    std::erase_if(answers, [&](const ResourceRecord& rr) {
      auto it = last_multicast_.find({interface_index, record_key(rr)});
      return it != last_multicast_.end() && now - it->second < seconds(1);
    });
  }
  if (answers.empty()) return;
  std::erase_if(additionals, [&](const ResourceRecord& rr) {
    return std::any_of(answers.begin(), answers.end(),
                       [&](const ResourceRecord& a) { return same_record(a, rr); });
  });
  for (const auto* list : {&answers, &additionals})
    for (const auto& rr : *list) last_multicast_[{interface_index, record_key(rr)}] = now;
  Message m;
  m.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
  m.answers = std::move(answers);
  m.additionals = std::move(additionals);
  send_message(m, interface_index, std::nullopt);
}

void Engine::handle_query(const Message& m, const asio::ip::udp::endpoint& from, unsigned iface,
                          TimePoint now) {
  const NetworkInterface* ifc = find_interface(iface);
  if (ifc == nullptr || own_.empty()) return;
  const bool legacy = from.port() != MDNS_PORT;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> additionals;
  std::vector<ResourceRecord> direct;  // answers to questions that asked for a unicast reply
  bool shared = false;
  for (const auto& [key, own] : own_) {
    const auto records = own_records(own, *ifc);
    for (const auto& q : m.questions) {
      if (q.qclass != CLASS_IN && q.qclass != CLASS_ANY) continue;
      for (const auto& rr : records) {
        if (!same_name(rr.name, q.name) || (q.type != TYPE_ANY && q.type != rr.type)) continue;
        // Known-answer suppression: the querier holds it with at least half its lifetime.
        const bool known = std::any_of(m.answers.begin(), m.answers.end(), [&](const auto& k) {
          return same_record(k, rr) && k.ttl >= rr.ttl / 2;
        });
        if (known) continue;
        if (q.unicast_response && !legacy) {
          // Sent to the querier alone when the link saw the record within a quarter of its
          // lifetime; otherwise everyone's caches may as well hear it.
          auto last = last_multicast_.find({iface, record_key(rr)});
          if (last != last_multicast_.end() && now - last->second < seconds(rr.ttl) / 4) {
            push_unique(direct, rr);
            continue;
          }
        }
        push_unique(answers, rr);
        if (!rr.cache_flush) shared = true;
        // What a browser will ask next travels along.
        for (const auto& extra : records) {
          const bool follows = (rr.type == TYPE_PTR && same_name(rr.name, own.info.type()) &&
                                (same_name(extra.name, own.info.full_name()) ||
                                 same_name(extra.name, own.info.host()))) ||
                               (rr.type == TYPE_SRV && same_name(extra.name, own.info.host()));
          if (follows) push_unique(additionals, extra);
        }
      }
    }
  }
  if (!direct.empty()) {
    Message r;
    r.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
    r.answers = std::move(direct);
    send_message(r, iface, from);
  }
  if (answers.empty()) return;
  if (legacy) {
    // A one-shot querier gets a plain DNS answer to its own port: same id, the question
    // repeated, no cache-flush bits and short lifetimes.
    Message r;
    r.id = m.id;
    r.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
    r.questions = m.questions;
    for (auto* list : {&answers, &additionals})
      for (auto& rr : *list) {
        rr.cache_flush = false;
        rr.ttl = std::min(rr.ttl, LEGACY_TTL);
      }
    r.answers = std::move(answers);
    r.additionals = std::move(additionals);
    send_message(r, iface, from);
    return;
  }
  // Answers only this host can give go out at once; shared ones wait 20-120 ms so that
  // several responders do not answer in the same instant.
  const TimePoint at = shared ? now + random_delay(20, 120) : now;
  for (auto& p : pending_) {
    if (p.interface_index != iface) continue;
    for (const auto& rr : answers) push_unique(p.answers, rr);
    for (const auto& rr : additionals) push_unique(p.answers, rr);
    p.at = std::min(p.at, at);
    return;
  }
  std::vector<ResourceRecord> all = std::move(answers);
  for (const auto& rr : additionals) push_unique(all, rr);
  pending_.push_back(Pending{iface, at, std::move(all)});
}

// ---- browser ----------------------------------------------------------------------------

bool Engine::wanted(const ResourceRecord& rr, const std::set<std::string>& srv_targets) const {
  for (const auto& [key, b] : browses_) {
    if (rr.type == TYPE_PTR && same_name(rr.name, b.type)) return true;
    if ((rr.type == TYPE_SRV || rr.type == TYPE_TXT) &&
        rr.name.labels.size() > b.type.labels.size() && rr.name.ends_with(b.type))
      return true;
  }
  return (rr.type == TYPE_A || rr.type == TYPE_AAAA) && srv_targets.count(rr.name.key()) > 0;
}

void Engine::handle_response(const Message& m, unsigned iface, TimePoint now) {
  std::vector<const ResourceRecord*> records;
  for (const auto* list : {&m.answers, &m.additionals})
    for (const auto& rr : *list)
      if (rr.rrclass == CLASS_IN) records.push_back(&rr);
  // Service records first, so that the addresses of a host named in this packet's SRV are kept.
  std::stable_partition(records.begin(), records.end(), [](const ResourceRecord* rr) {
    return rr->type != TYPE_A && rr->type != TYPE_AAAA;
  });
  std::set<std::string> srv_targets;
  for (const auto& [k, e] : cache_)
    if (const auto* srv = std::get_if<SrvData>(&e.rr.data)) srv_targets.insert(srv->target.key());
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
      if (cache_.size() >= MAX_CACHE) continue;
      it = cache_.emplace(key, CacheEntry{}).first;
    }
    auto& e = it->second;
    e.rr = *rr;
    e.rr.cache_flush = false;
    e.received = now;
    e.ttl = rr->ttl;
    e.expires = now + seconds(rr->ttl);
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

// ---- driving ----------------------------------------------------------------------------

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
    handle_response(*m, interface_index, now);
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
