#pragma once
// What the responder and browser halves of the engine share: limits and record helpers.

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/mdns/engine.hpp"

namespace mdns::detail {

using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr std::size_t MAX_CACHE = 4096;  // records; a flood cannot grow memory past it
inline constexpr std::size_t MAX_CACHE_PER_SOURCE = 256;  // records one sender address may hold
inline constexpr std::uint32_t MAX_RECEIVED_TTL = 4500;   // s; longer lifetimes are cut to it
inline constexpr milliseconds MAX_BROWSE_INTERVAL{3'600'000};
inline constexpr milliseconds MAX_RESOLVE_INTERVAL{60'000};
inline constexpr std::size_t MAX_KNOWN_ANSWERS = 40;  // records in one query
inline constexpr std::uint32_t LEGACY_TTL = 10;       // s, answers to one-shot queriers
inline const Name SERVICES_NAME = *Name::parse("_services._dns-sd._udp.local.");

inline std::string record_key(const ResourceRecord& rr) {
  std::string key = rr.name.key();
  key.push_back('\0');
  key.push_back(static_cast<char>(rr.type >> 8));
  key.push_back(static_cast<char>(rr.type & 0xFF));
  const auto data = canonical_rdata(rr);
  key.append(data.begin(), data.end());
  return key;
}

inline bool same_record(const ResourceRecord& a, const ResourceRecord& b) {
  return a.type == b.type && same_name(a.name, b.name) && canonical_rdata(a) == canonical_rdata(b);
}

inline ResourceRecord make_record(Name name, std::uint16_t type, bool unique, std::uint32_t ttl,
                                  RecordData data) {
  ResourceRecord rr;
  rr.name = std::move(name);
  rr.type = type;
  rr.cache_flush = unique;
  rr.ttl = ttl;
  rr.data = std::move(data);
  return rr;
}

inline ResourceRecord address_record(const Name& host, const asio::ip::address& a) {
  if (a.is_v4()) return make_record(host, TYPE_A, true, HOST_TTL, AData{a.to_v4().to_bytes()});
  return make_record(host, TYPE_AAAA, true, HOST_TTL, AaaaData{a.to_v6().to_bytes()});
}

inline std::vector<std::string> txt_strings(const std::map<std::string, std::string>& txt) {
  std::vector<std::string> out;
  for (const auto& [k, v] : txt) out.push_back(k + "=" + v);
  // An empty TXT record still holds one empty string.
  if (out.empty()) out.emplace_back();
  return out;
}

// When a cached record is asked for again: 80, 85, 90 and 95 percent of its lifetime, each
// moved by up to 2 percent so that the caches on a link do not all ask at once.
inline TimePoint refresh_point(TimePoint received, std::uint32_t ttl, int stage, double jitter) {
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

inline void push_unique(std::vector<ResourceRecord>& list, const ResourceRecord& rr) {
  for (const auto& r : list)
    if (same_record(r, rr)) return;
  list.push_back(rr);
}

}  // namespace mdns::detail
