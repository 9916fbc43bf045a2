#include "diagnostics/renderer_log.hpp"

#include <gtest/gtest.h>

#include "diagnostics/diagnostics.hpp"
#include "diagnostics/test_support.hpp"

namespace diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

struct DecodeCase {
  const char* name;
  const char* json;
  const char* error;  // nullptr when accepted
};

TEST(AmbrionPayload, DecodesObjectsAndTenElementArrays) {
  const std::vector<DecodeCase> cases = {
      {"minimal object", R"({"level":"info","module":"app","message":"m"})", nullptr},
      {"extra key", R"({"level":"info","module":"app","message":"m","extra":[1]})", nullptr},
      {"all null optionals",
       R"({"level":"i","module":"m","message":"x","method":null,"data":null,"error":null,)"
       R"("userId":null,"tenantId":null,"windowId":null,"createdAt":null})",
       nullptr},
      {"array", R"(["i","m",null,"x",null,null,null,null,4294967295,18446744073709551615])",
       nullptr},
      {"missing message", R"({"level":"info","module":"app"})", "missing field `message`"},
      {"missing level", R"({"module":"app","message":"m"})", "missing field `level`"},
      {"duplicate field", R"({"level":"a","level":"b","module":"app","message":"m"})",
       "duplicate field `level`"},
      {"nine elements", R"(["i","m",null,"x",null,null,null,null,null])",
       "invalid length 9, expected struct AmbrionPayload with 10 elements"},
      {"eleven elements", R"(["i","m",null,"x",null,null,null,null,null,null,null])",
       "invalid length 11, expected struct AmbrionPayload with 10 elements"},
      {"wrong type", R"("text")", "expected struct AmbrionPayload"},
      {"level not a string", R"({"level":1,"module":"app","message":"m"})", "field `level`"},
      {"null message", R"(["i","m",null,null,null,null,null,null,null,null])", "field `message`"},
      {"window id too large", R"({"level":"i","module":"m","message":"x","windowId":4294967296})",
       "field `windowId`"},
      {"negative created at", R"({"level":"i","module":"m","message":"x","createdAt":-1})",
       "field `createdAt`"},
      {"float window id", R"({"level":"i","module":"m","message":"x","windowId":1.0})",
       "field `windowId`"},
      {"repeat inside data stays a parse error",
       R"({"level":"i","module":"m","message":"x","data":{"k":1,"k":2}})", "duplicate key `k`"},
  };
  for (const auto& c : cases) {
    auto p = parse_ambrion_payload(c.json);
    if (c.error == nullptr) {
      EXPECT_TRUE(p.has_value()) << c.name << ": " << (p ? "" : p.error());
    } else {
      ASSERT_FALSE(p.has_value()) << c.name;
      EXPECT_NE(p.error().find(c.error), std::string::npos) << c.name << ": " << p.error();
    }
  }
}

TEST(AmbrionPayload, ArrayElementsMapToFieldsInOrder) {
  auto p = parse_ambrion_payload(
      R"(["warn","net","fetch","msg",{"a":1},"boom","u","t",7,1700000000000])");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->level, "warn");
  EXPECT_EQ(p->module, "net");
  EXPECT_EQ(p->method, "fetch");
  EXPECT_EQ(p->message, "msg");
  EXPECT_EQ(p->data, util::Json::parse(R"({"a":1})"));
  EXPECT_EQ(p->error, util::Json("boom"));
  EXPECT_EQ(p->user_id, "u");
  EXPECT_EQ(p->tenant_id, "t");
  EXPECT_EQ(p->window_id, 7u);
  EXPECT_EQ(p->created_at, 1700000000000u);
}

TEST(RendererRecord, Format) {
  struct Case {
    const char* name;
    const char* json;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"no method", R"({"level":"warn","module":"ui","message":"hello"})",
       "[T] [WARN] [ui] hello\n"},
      {"method", R"({"level":"Info","module":"ui","method":"load","message":"m"})",
       "[T] [INFO] [ui] [load] m\n"},
      {"data", R"({"level":"debug","module":"ui","message":"m","data":{"n":1,"s":"é"}})",
       "[T] [DEBUG] [ui] m data={\"n\":1,\"s\":\"é\"}\n"},
      {"null data", R"({"level":"info","module":"ui","message":"m","data":null})",
       "[T] [INFO] [ui] m\n"},
      {"error wins over data",
       R"({"level":"error","module":"ui","message":"m","data":[1],"error":{"code":5}})",
       "[T] [ERROR] [ui] m err={\"code\":5}\n"},
      {"masking and kept line breaks",
       R"({"level":"info","module":"ui","message":"a\nBearer xyz","data":"token=abc&q"})",
       "[T] [INFO] [ui] a\nBearer [auth] data=\"token=[token]&q\"\n"},
      {"unicode upper case", R"({"level":"straße","module":"ui","message":"m"})",
       "[T] [STRASSE] [ui] m\n"},
  };
  for (const auto& c : cases) {
    auto p = parse_ambrion_payload(c.json);
    ASSERT_TRUE(p.has_value()) << c.name;
    EXPECT_EQ(format_renderer_record(*p, "T"), c.expected) << c.name;
  }
}

TEST(RendererRecord, AmbrionWriteAppendsToTheRendererLog) {
  const fs::path& dir = testing::process_log_dir();
  auto p = parse_ambrion_payload(R"({"level":"info","module":"page","message":"loaded"})");
  ASSERT_TRUE(p.has_value());
  ambrion_write(*p);
  std::string text = read_all(dir / "renderer" / "renderer.log");
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(text.ends_with("] [INFO] [page] loaded\n")) << text;
  EXPECT_EQ(text.front(), '[');
}

TEST(RecentLogs, JoinsBothFilesUnderTheirHeaders) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "app");
  fs::create_directories(tmp.path() / "renderer");
  write_all(tmp.path() / "app" / "app.log", "a1\n");
  write_all(tmp.path() / "renderer" / "renderer.log", "r1\n");
  auto text = read_recent_logs(tmp.path());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "=== Application Main Process Logs (app.log) ===\na1\n\n\n"
            "=== Renderer UI Logs (renderer.log) ===\nr1\n\n");
}

TEST(RecentLogs, LongFileIsCutOnACharacterBoundary) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "app");
  std::string content;
  for (int i = 0; i < 102400; ++i) content += "€";  // 300 KiB of three-byte characters
  ASSERT_EQ(content.size(), 300u * 1024);
  write_all(tmp.path() / "app" / "app.log", content);
  auto text = read_recent_logs(tmp.path());
  ASSERT_TRUE(text.has_value());
  // 307200 - 262144 = 45056 falls on the third byte of a character; the cut moves back two.
  std::string expected =
      "=== Application Main Process Logs (app.log) ===\n"
      "... [Logs truncated: showing last 256KB] ...\n" +
      content.substr(45054) + "\n\n";
  EXPECT_EQ(text->size(), expected.size());
  EXPECT_TRUE(*text == expected);
}

TEST(RecentLogs, MissingBlankAndInvalidFiles) {
  TempDir tmp;
  auto none = read_recent_logs(tmp.path());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "No active log files found in directory");

  fs::create_directories(tmp.path() / "app");
  fs::create_directories(tmp.path() / "renderer");
  write_all(tmp.path() / "app" / "app.log", "bad \xff bytes");
  auto invalid_only = read_recent_logs(tmp.path());
  EXPECT_FALSE(invalid_only.has_value()) << "a file that is not UTF-8 adds nothing";

  write_all(tmp.path() / "app" / "app.log", "");
  write_all(tmp.path() / "renderer" / "renderer.log", "");
  auto empty = read_recent_logs(tmp.path());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty,
            "=== Application Main Process Logs (app.log) ===\n\n\n"
            "=== Renderer UI Logs (renderer.log) ===\n\n");
}

}  // namespace
}  // namespace diagnostics
