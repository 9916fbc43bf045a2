#include "transfer/record.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace transfer {
namespace {

TransferFileInfo sample() {
  return {"00112233445566778899aabbccddeeff",
          "r\xC3\xA9port \"q\"\t.pdf",
          18446744073709551615ULL,
          std::string(64, 'a'),
          1700000000000,
          false,
          "/c/00112233_x",
          "/src/a\\b",
          "mq-0123",
          "Desk\x01"};
}

TEST(TransferRecord, CompactFormIsByteExact) {
  EXPECT_EQ(sample().to_json(),
            "{\"fileId\":\"00112233445566778899aabbccddeeff\",\"fileName\":\"r\xC3\xA9port "
            "\\\"q\\\"\\t.pdf\",\"fileSize\":18446744073709551615,\"fastHash\":\"" +
                std::string(64, 'a') +
                "\",\"createdAtMillis\":1700000000000,\"isInstant\":false,\"cachePath\":\"/c/"
                "00112233_x\",\"sourcePath\":\"/src/a\\\\b\",\"uploaderDeviceId\":\"mq-0123\","
                "\"uploaderDeviceName\":\"Desk\\u0001\"}");
}

TEST(TransferRecord, ManifestForms) {
  TransferManifest empty;
  EXPECT_EQ(manifest_to_pretty(empty), "{\n  \"files\": {}\n}");
  EXPECT_EQ(manifest_to_compact(empty), "{\"files\":{}}");

  TransferManifest one;
  TransferFileInfo r = sample();
  r.file_name = "a.txt";
  r.file_size = 5;
  r.uploader_device_name = "Desk";
  one.files[r.file_id] = r;
  EXPECT_EQ(manifest_to_pretty(one),
            "{\n  \"files\": {\n    \"00112233445566778899aabbccddeeff\": {\n"
            "      \"fileId\": \"00112233445566778899aabbccddeeff\",\n"
            "      \"fileName\": \"a.txt\",\n      \"fileSize\": 5,\n"
            "      \"fastHash\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "      \"createdAtMillis\": 1700000000000,\n      \"isInstant\": false,\n"
                "      \"cachePath\": \"/c/00112233_x\",\n      \"sourcePath\": \"/src/a\\\\b\",\n"
                "      \"uploaderDeviceId\": \"mq-0123\",\n      \"uploaderDeviceName\": \"Desk\"\n"
                "    }\n  }\n}");
  EXPECT_EQ(parse_manifest(manifest_to_pretty(one)).files, one.files);
  EXPECT_EQ(parse_manifest(manifest_to_compact(one)).files, one.files);
}

TEST(TransferRecord, ReaderTable) {
  const std::string six =
      R"("fileId":"id","fileName":"n","fileSize":1,"fastHash":"h","createdAtMillis":2,"isInstant":true)";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"six required members", "{" + six + "}", true},
      {"white space around", " \n{" + six + "}\t", true},
      {"unknown member skipped", "{" + six + R"(,"extra":[1,{"x":null}]})", true},
      {"missing isInstant",
       R"({"fileId":"id","fileName":"n","fileSize":1,"fastHash":"h","createdAtMillis":2})", false},
      {"FileId in other case",
       R"({"FileId":"id","fileName":"n","fileSize":1,"fastHash":"h","createdAtMillis":2,"isInstant":true})",
       false},
      {"cachePath null", "{" + six + R"(,"cachePath":null})", false},
      {"duplicate key", "{" + six + R"(,"fileName":"m"})", false},
      {"u64 max",
       "{" + six.substr(0, six.find("\"fileSize\"")) +
           R"("fileSize":18446744073709551615,"fastHash":"h","createdAtMillis":2,"isInstant":true})",
       true},
      {"2^64",
       "{" + six.substr(0, six.find("\"fileSize\"")) +
           R"("fileSize":18446744073709551616,"fastHash":"h","createdAtMillis":2,"isInstant":true})",
       false},
      {"minus one",
       "{" + six.substr(0, six.find("\"fileSize\"")) +
           R"("fileSize":-1,"fastHash":"h","createdAtMillis":2,"isInstant":true})",
       false},
      {"one point zero",
       "{" + six.substr(0, six.find("\"fileSize\"")) +
           R"("fileSize":1.0,"fastHash":"h","createdAtMillis":2,"isInstant":true})",
       false},
      {"trailing text", "{" + six + "} x", false},
      {"white space only", "  ", false},
      {"positional six", R"(["id","n",1,"h",2,true])", true},
      {"positional five", R"(["id","n",1,"h",2])", false},
      {"positional eleven", R"(["id","n",1,"h",2,true,"","","","",""])", false},
      {"not an object", "7", false},
  };
  for (const auto& c : cases) {
    auto r = read_record(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.what << (r ? "" : ": " + r.error());
  }
  auto r = read_record("{" + six + "}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cache_path, "");
  EXPECT_EQ(r->uploader_device_name, "");
  EXPECT_NE(r->to_json().find(
                R"("cachePath":"","sourcePath":"","uploaderDeviceId":"","uploaderDeviceName":"")"),
            std::string::npos);
}

TEST(TransferRecord, ManifestReaderIsLenientAboutTheFileOnly) {
  const std::string rec = sample().to_json();
  struct Case {
    const char* what;
    std::string text;
    std::size_t files;
  };
  const Case cases[] = {
      {"extra top-level member", R"({"other":1,"files":{"k":)" + rec + "}}", 1},
      {"one-element array", R"([{"k":)" + rec + "}]", 1},
      {"empty files", R"({"files":{}})", 0},
      {"empty text", "", 0},
      {"white space only", "  \n", 0},
      {"text after the object", R"({"files":{}} x)", 0},
      {"one bad record spoils all", R"({"files":{"k":)" + rec + R"(,"j":{"fileId":1}}})", 0},
      {"repeated id keeps the later", R"({"files":{"k":)" + rec + R"(,"k":)" + rec + "}}", 1},
      {"no files member", R"({"file":{}})", 0},
      {"invalid UTF-8", "{\"files\":{\"\xff\":1}}", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_manifest(c.text).files.size(), c.files) << c.what;
}

TEST(TransferRecord, InspectPaths) {
  char tmpl[] = "/tmp/marlune-inspect-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  std::ofstream(dir / "f.bin") << "12345";
  auto rows = inspect_paths({dir.string(), (dir / "f.bin").string(), (dir / "missing").string()});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].is_file);
  EXPECT_EQ(rows[1].to_json(),
            "{\"path\":\"" + (dir / "f.bin").string() + "\",\"size\":5,\"is_file\":true}");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace transfer
