// Turns a front-end build folder into C++ source: marlune_assetgen <folder> <out.cpp> <function>
// [quality]. The output is rewritten only when it changes, so an unchanged build relinks nothing.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/shell/asset_table.hpp"
#include "util/io.hpp"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s <folder> <out.cpp> <function> [quality]\n", argv[0]);
    return 2;
  }
  int quality = argc == 5 ? std::atoi(argv[4]) : 11;
  auto table = platform::build_asset_table(argv[1], quality);
  if (!table) {
    std::fprintf(stderr, "marlune_assetgen: %s\n", table.error().c_str());
    return 1;
  }
  if (!table->contains("/index.html")) {
    std::fprintf(stderr, "marlune_assetgen: %s has no index.html\n", argv[1]);
    return 1;
  }
  std::string source = platform::asset_table_source(*table, argv[3]);
  if (auto old = util::read_file(argv[2]); old && *old == source) return 0;
  if (auto written = util::atomic_write_file(argv[2], source); !written) {
    std::fprintf(stderr, "marlune_assetgen: writing %s: %s\n", argv[2], written.error().c_str());
    return 1;
  }
  return 0;
}
