// The responder half of the engine: our records, announcements, goodbyes and answers.
#include <fmt/format.h>

#include <algorithm>

#include "platform/mdns/engine.hpp"
#include "platform/mdns/engine_detail.hpp"

namespace mdns {

using namespace detail;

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

}  // namespace mdns
