#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "platform/gtk/gtk_shell.hpp"

namespace {

TEST(UriList, DroppedFilesBecomeAbsolutePaths) {
  struct Case {
    const char* list;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"file:///home/u/a.txt\r\nfile:///home/u/b%20c.png\r\n",
       {"/home/u/a.txt", "/home/u/b c.png"}},
      {"# a comment\nfile:///tmp/x\n\n", {"/tmp/x"}},
      {"https://example.com/file.txt\nfile:///tmp/y", {"/tmp/y"}},
      {"file:///tmp/%E4%B8%AD%E6%96%87.txt", {"/tmp/\xe4\xb8\xad\xe6\x96\x87.txt"}},
      {"file://otherhost/tmp/z\nnot a uri\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::paths_from_uri_list(c.list), c.paths) << c.list;
}

TEST(RenderNode, OnlyARenderNodeCountsAsAGpu) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("marlune-dri-" + std::to_string(::getpid()));
  fs::remove_all(root);
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    bool gpu;
  };
  const Case cases[] = {
      {"gpu", {"card0", "renderD128"}, true},
      {"display-only", {"card0"}, false},  // a display controller without rendering
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    const fs::path dir = root / c.name;
    fs::create_directories(dir);
    for (const auto& entry : c.entries) std::ofstream(dir / entry).put('\n');
    EXPECT_EQ(platform::has_render_node(dir), c.gpu) << c.name;
  }
  EXPECT_FALSE(platform::has_render_node(root / "missing"));
  fs::remove_all(root);
}

}  // namespace
