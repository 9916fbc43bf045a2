#include <gtest/gtest.h>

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

}  // namespace
