// The drawer's listing (TransferCacheService::list_visible_files, what "get_cached_transfers"
// answers) over many records: 500 local records and the rest offered by five active peers,
// a few of them under the id of a local record. The argument is the number of records held.
//
// BM_GetCachedTransfers is the whole command as the GTK shell runs it on its main thread: the
// listing, the command's JSON value, the reply envelope and its text, and freeing them; called
// again with nothing changed, it answers the listing kept (_AfterAChange: made afresh). The
// _Before cases keep the way it was answered until now (records copied, sorted, built value
// by value, then dumped), with its stages timed one by one; the text WebKit receives is the
// same in both (the page's JSON.parse and the UTF-16 copy of the string are not timed here).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "transfer/cache.hpp"
#include "transfer/record.hpp"
#include "util/io.hpp"
#include "util/json.hpp"
#include "util/json_text.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int PEERS = 5;
constexpr int LOCALS = 500;

std::string device_id(int p) { return fmt::format("mq-{:032x}", 0xabc0 + p); }

std::string file_id(std::uint64_t n) {
  return fmt::format("{:016x}{:016x}", n * 0x9e3779b97f4a7c15, n);
}

// Times spread out of order, so that the sort has work to do.
std::uint64_t created_at(std::uint64_t n) { return 1'700'000'000'000 + (n * 7919) % 100'000; }

transfer::TransferFileInfo record(std::uint64_t n, const std::string& uploader,
                                  const std::string& path) {
  return {file_id(n),    fmt::format("note {:05d}.txt", n),
          1024,          std::string(64, 'a'),
          created_at(n), false,
          path,          "/home/user/notes/" + std::to_string(n),
          uploader,      "Desk"};
}

transfer::TransferCacheService make_cache(int total) {
  std::string tmpl = (fs::temp_directory_path() / "marlune-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path copy = dir / "copy.bin";  // every local record's cached copy
  (void)util::atomic_write_file(copy, "c", 0644);
  transfer::TransferManifest manifest;
  for (std::uint64_t n = 0; n < LOCALS; ++n) {
    manifest.files[file_id(n)] = record(n, "mq-me", copy.string());
  }
  fs::create_directories(dir / "transfers");
  (void)util::atomic_write_file(dir / "transfers" / "manifest.json",
                                transfer::manifest_to_compact(manifest), 0644);
  auto cache = transfer::TransferCacheService::create(dir);
  if (!cache) std::abort();
  // A tenth of a percent of the offers carry a local record's id.
  for (std::uint64_t n = 0; n + LOCALS < static_cast<std::uint64_t>(total); ++n) {
    const std::uint64_t id = n % 1000 == 0 ? n / 1000 : LOCALS + n;
    const std::string peer = device_id(static_cast<int>(n % PEERS));
    (void)cache->add_peer_file(record(id, peer, "/peer/cache/x"), peer);
  }
  fs::remove_all(dir);  // the listing reads memory only
  return *cache;
}

void BM_ListVisibleFiles(benchmark::State& state) {
  const auto cache = make_cache(static_cast<int>(state.range(0)));
  std::vector<std::string> active;
  for (int p = 0; p < PEERS; ++p) active.push_back(device_id(p));
  std::size_t listed = 0;
  for (auto _ : state) {
    auto rows = cache.list_visible_files(active);
    listed = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["listed"] = static_cast<double>(listed);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListVisibleFiles)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

std::vector<std::string> active_peers() {
  std::vector<std::string> active;
  for (int p = 0; p < PEERS; ++p) active.push_back(device_id(p));
  return active;
}

// The command's value as it was built until now: one ordered object per record.
util::OrderedJson records_value(const std::vector<transfer::TransferFileInfo>& records) {
  util::OrderedJson rows = util::OrderedJson::array();
  for (const auto& r : records) rows.push_back(r.to_ordered_json());
  return rows;
}

// What the shell does with the value: the reply envelope, written as text.
std::string reply_text(util::OrderedJson value) {
  util::OrderedJson out;
  out["ok"] = std::move(value);
  return util::dump_lossy(out);
}

void BM_GetCachedTransfers_Before(benchmark::State& state) {
  const auto cache = make_cache(static_cast<int>(state.range(0)));
  const auto active = active_peers();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = reply_text(records_value(cache.list_visible_files(active)));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetCachedTransfers_Before)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_GetCachedTransfers_Before_Value(benchmark::State& state) {
  const auto cache = make_cache(static_cast<int>(state.range(0)));
  const auto rows = cache.list_visible_files(active_peers());
  for (auto _ : state) {
    auto value = records_value(rows);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_GetCachedTransfers_Before_Value)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_GetCachedTransfers_Before_ShellDump(benchmark::State& state) {
  const auto cache = make_cache(static_cast<int>(state.range(0)));
  const auto value = records_value(cache.list_visible_files(active_peers()));
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = value;
    state.ResumeTiming();
    auto text = reply_text(std::move(copy));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_GetCachedTransfers_Before_ShellDump)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_GetCachedTransfers(benchmark::State& state) {
  const auto cache = make_cache(static_cast<int>(state.range(0)));
  const auto active = active_peers();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = reply_text(util::verbatim_json(*cache.visible_files_json(active)));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  if (reply_text(util::verbatim_json(*cache.visible_files_json(active))) !=
      reply_text(records_value(cache.list_visible_files(active))))
    state.SkipWithError("the answer differs from the one built value by value");
}
BENCHMARK(BM_GetCachedTransfers)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// As above, with one record offered again before each call, as during a peer's offers: the
// listing is made afresh every time instead of kept.
void BM_GetCachedTransfers_AfterAChange(benchmark::State& state) {
  const auto cache = make_cache(static_cast<int>(state.range(0)));
  const auto active = active_peers();
  const std::string peer = device_id(0);
  const auto offered = record(LOCALS, peer, "/peer/cache/x");
  for (auto _ : state) {
    state.PauseTiming();
    (void)cache.add_peer_file(offered, peer);
    state.ResumeTiming();
    auto text = reply_text(util::verbatim_json(*cache.visible_files_json(active)));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_GetCachedTransfers_AfterAChange)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_GetCachedTransfers_ShellDump(benchmark::State& state) {
  const auto cache = make_cache(static_cast<int>(state.range(0)));
  const auto value = util::verbatim_json(*cache.visible_files_json(active_peers()));
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = value;
    state.ResumeTiming();
    auto text = reply_text(std::move(copy));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_GetCachedTransfers_ShellDump)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
