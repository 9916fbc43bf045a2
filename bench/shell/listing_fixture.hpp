#pragma once
// What the shells carry in a flood: a peer's file record as the drawer gets it, one per
// "transfer-peer-file-received" event, and a "get_cached_transfers" answer of `n` of them
// (about 500 bytes a record, 5 MB for 10,000), written as text as the command writes it.

#include <string>

#include <fmt/format.h>

#include "transfer/record.hpp"
#include "util/json_text.hpp"

namespace bench_shell {

inline util::OrderedJson record_json(int n) {
  const std::string id = fmt::format("{:016x}{:016x}", 0x9e3779b97f4a7c15ULL * unsigned(n), n);
  const std::string name = fmt::format("项目资料 {:05d}.pdf", n);
  transfer::TransferFileInfo record{
      id,
      name,
      1024 + std::uint64_t(n) * 37,
      fmt::format("{:064x}", 0xabcdef12345ULL * unsigned(n + 1)),
      1'700'000'000'000 + std::uint64_t(n) * 7919,
      false,
      "/home/user/.local/share/com.radoviruvu.marlune/transfers/cache/" + id + "/" + name,
      "/home/user/Documents/projects/" + name,
      "mq-0000000000000000000000000000abc1",
      "Desk"};
  return record.to_ordered_json();
}

inline util::OrderedJson listing_json(int records) {
  util::OrderedJson all = util::OrderedJson::array();
  for (int n = 0; n < records; ++n) all.push_back(record_json(n));
  return util::verbatim_json(util::dump_lossy(all));
}

}  // namespace bench_shell
