#include "identity/identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "settings/i18n.hpp"
#include "util/io.hpp"
#include "util/random.hpp"

namespace identity {
namespace {

namespace fs = std::filesystem;

class FakeNames final : public ComputerNameSource {
 public:
  std::map<std::string, std::string> answers;
  std::optional<std::string> query(std::string_view key) const override {
    auto it = answers.find(std::string(key));
    if (it == answers.end()) return std::nullopt;
    return it->second;
  }
};

// Keeps the environment the name rule reads under the test's control.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : {"COMPUTERNAME", "HOSTNAME"}) {
      const char* v = std::getenv(n);
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(n);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      if (v)
        ::setenv(n.c_str(), v->c_str(), 1);
      else
        ::unsetenv(n.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class IdentityDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marlune-identity-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    names_.answers["ComputerName"] = "Studio";
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  std::string read(const char* name) { return util::read_file(dir_ / name).value_or("<absent>"); }
  void write(const char* name, std::string_view bytes) {
    ASSERT_TRUE(util::atomic_write_file(dir_ / name, bytes, 0600));
  }
  Result<DeviceIdentityService> load() {
    return DeviceIdentityService::load_or_create(dir_, names_);
  }

  fs::path dir_;
  FakeNames names_;
  EnvGuard env_;
};

std::string key_image(std::uint8_t fill, std::size_t size = 40, std::string_view head = "MQID",
                      std::uint8_t version = 1) {
  std::string img(size, static_cast<char>(fill));
  for (std::size_t i = 0; i < 4 && i < size; ++i) img[i] = head[i];
  if (size >= 8) {
    img[4] = static_cast<char>(version);
    img[5] = img[6] = img[7] = 0;
  }
  return img;
}

const char* GOOD_JSON =
    "{\n  \"schema_version\": 1,\n  \"display_name\": \"Desk\",\n  \"created_at_millis\": 42\n}";

TEST_F(IdentityDir, FirstStartCreatesBothFiles) {
  auto service = load();
  ASSERT_TRUE(service) << service.error().display();
  std::string key = read("identity.key");
  ASSERT_EQ(key.size(), 40u);
  EXPECT_EQ(key.substr(0, 8), std::string("MQID\x01\0\0\0", 8));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "identity.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto status = service->status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->display_name, "Studio");
  EXPECT_EQ(status->device_id.size(), 35u);
  EXPECT_TRUE(status->device_id.starts_with("mq-"));
  EXPECT_EQ(status->fingerprint.size(), 23u);
  EXPECT_EQ(status->device_code.size(), 9u);
  EXPECT_EQ(
      read("identity.json"),
      "{\n  \"schema_version\": 1,\n  \"display_name\": \"Studio\",\n  \"created_at_millis\": " +
          util::u128_to_decimal(status->created_at_millis) + "\n}");

  // A second start loads the same identity.
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status()->device_id, status->device_id);
}

TEST_F(IdentityDir, NoEntropyFailsCreationAndWritesNothing) {
  util::set_random_fault_for_tests(ENOSYS);
  auto service = load();
  util::set_random_fault_for_tests(0);
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().kind, IdentityError::Kind::random);
  EXPECT_TRUE(service.error().display().starts_with("secure random generation failed: "))
      << service.error().display();
  EXPECT_EQ(read("identity.key"), "<absent>");
  EXPECT_EQ(read("identity.json"), "<absent>");
  // With entropy back, the next start creates the identity.
  EXPECT_TRUE(load());
}

TEST_F(IdentityDir, DamagedFilesAreReplacedByANewIdentity) {
  struct Case {
    const char* name;
    std::optional<std::string> key, json;
  };
  const Case cases[] = {
      {"key only", key_image(7), std::nullopt},
      {"json only", std::nullopt, GOOD_JSON},
      {"key of 39 bytes", key_image(7, 39), GOOD_JSON},
      {"key of 41 bytes", key_image(7, 41), GOOD_JSON},
      {"wrong magic", key_image(7, 40, "MQIX"), GOOD_JSON},
      {"version 2", key_image(7, 40, "MQID", 2), GOOD_JSON},
      {"json not JSON", key_image(7), "not json"},
      {"json without created_at_millis", key_image(7),
       "{\"schema_version\":1,\"display_name\":\"Desk\"}"},
  };
  // The identity the good pair would give, to see that a damaged one is not reused.
  write("identity.key", key_image(7));
  write("identity.json", GOOD_JSON);
  auto good = load();
  ASSERT_TRUE(good);
  const std::string good_id = good->status()->device_id;
  EXPECT_EQ(good->status()->display_name, "Desk");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "identity.key");
    fs::remove(dir_ / "identity.json");
    if (c.key) write("identity.key", *c.key);
    if (c.json) write("identity.json", *c.json);
    auto service = load();
    ASSERT_TRUE(service) << service.error().display();
    EXPECT_NE(service->status()->device_id, good_id);
    EXPECT_EQ(service->status()->display_name, "Studio");
    EXPECT_EQ(read("identity.key").size(), 40u);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "identity.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(IdentityDir, RefusedIdentitiesLeaveBothFilesUntouched) {
  struct Case {
    std::string json, error;
  };
  const Case cases[] = {
      {"{\"schema_version\":2,\"display_name\":\"Desk\",\"created_at_millis\":1}",
       "device identity metadata is invalid: unsupported identity schema version 2"},
      {"{\"schema_version\":1,\"display_name\":\"" + std::string(65, 'x') +
           "\",\"created_at_millis\":1}",
       "device name must contain 1 to 64 visible characters"},
      {"{\"schema_version\":1,\"display_name\":\"\",\"created_at_millis\":1}",
       "device name must contain 1 to 64 visible characters"},
  };
  for (const auto& c : cases) {
    write("identity.key", key_image(9));
    write("identity.json", c.json);
    auto service = load();
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error().display(), c.error);
    EXPECT_EQ(read("identity.key"), key_image(9));
    EXPECT_EQ(read("identity.json"), c.json);
  }
}

TEST_F(IdentityDir, ThisDeviceTakesTheComputerName) {
  const std::string stored =
      "{\n  \"schema_version\": 1,\n  \"display_name\": \"This device\",\n  \"created_at_millis\": "
      "5\n}";
  write("identity.key", key_image(3));
  write("identity.json", stored);
  auto service = load();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->status()->display_name, "Studio");
  EXPECT_NE(read("identity.json").find("\"Studio\""), std::string::npos);

  names_.answers.clear();
  write("identity.json", stored);
  service = load();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->status()->display_name, "This device");
  EXPECT_EQ(read("identity.json"), stored);
}

// Another writer may store a creation time past 64 bits: it is kept to the digit, through a
// rename too.
TEST_F(IdentityDir, CreationTimeBeyondSixtyFourBitsIsKeptExactly) {
  const std::string max = "340282366920938463463374607431768211455";
  write("identity.key", key_image(3));
  write("identity.json",
        "{\"schema_version\":1,\"display_name\":\"Desk\",\"created_at_millis\":" + max + "}");
  auto service = load();
  ASSERT_TRUE(service) << service.error().display();
  auto status = service->status();
  ASSERT_TRUE(status);
  EXPECT_EQ(util::u128_to_decimal(status->created_at_millis), max);
  EXPECT_TRUE(util::dump_lossy(status->to_json()).ends_with("\"createdAtMillis\":" + max + "}"));
  ASSERT_TRUE(service->rename("Other"));
  EXPECT_EQ(
      read("identity.json"),
      "{\n  \"schema_version\": 1,\n  \"display_name\": \"Other\",\n  \"created_at_millis\": " +
          max + "\n}");
}

TEST_F(IdentityDir, RenameTrimsValidatesAndSurvivesAFailedWrite) {
  auto service = load();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->rename("  Desk  ")->display_name, "Desk");
  EXPECT_NE(read("identity.json").find("\"Desk\""), std::string::npos);

  std::string cjk64, cjk65;
  for (int i = 0; i < 64; ++i) cjk64 += "\xE6\xA1\x8C";
  cjk65 = cjk64 + "\xE6\xA1\x8C";
  EXPECT_TRUE(service->rename(cjk64));
  for (const std::string& bad : {cjk65, std::string("   "), std::string("a\tb"),
                                 std::string("a\xC2\x85"
                                             "b")}) {
    auto r = service->rename(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IdentityError::Kind::invalid_name);
  }
  EXPECT_EQ(service->status()->display_name, cjk64);

  // A write that fails before the rename (read-only or full disk) changes nothing.
  std::string key = read("identity.key"), json = read("identity.json");
  util::set_atomic_write_fault_for_tests(EROFS);
  auto r = service->rename("Other");
  util::set_atomic_write_fault_for_tests(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "device identity I/O failed: Read-only file system (os error 30)");
  EXPECT_EQ(read("identity.key"), key);
  EXPECT_EQ(read("identity.json"), json);
  EXPECT_EQ(service->status()->display_name, cjk64);
}

TEST(IdentityNames, ShortDeviceIdForLogs) {
  const std::pair<std::string, std::string> cases[] = {
      {"mq-0123456789abcdef", "mq-01234567"},
      {"mq-01234567", "mq-01234567"},  // exactly 11 bytes
      {"mq-0123456", "unknown"},       // shorter
      {"", "unknown"},
      {"mq-0123456\xc3\xa9x", "unknown"},  // the cut would split "é"
      {"mq-01234567\xc3\xa9", "mq-01234567"},
  };
  for (const auto& [id, shown] : cases) EXPECT_EQ(short_device_id(id), shown) << id;
}

TEST(IdentityNames, ValidationTable) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"  Desk  ", "Desk"},
      {"\xE3\x80\x80"
       "Desk\xC2\x85",
       "Desk"},  // U+3000 and U+0085 are white space
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\x7F"
       "b",
       std::nullopt},
      {"a\xC2\x9F"
       "b",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validate_display_name(c.in);
    EXPECT_EQ(r ? std::optional(*r) : std::nullopt, c.out) << c.in;
  }
}

TEST(IdentityNames, SystemNameFallbacks) {
  EnvGuard env;
  struct Case {
    const char* what;
    std::map<std::string, std::string> answers;
    std::optional<std::string> computername, hostname;
    std::string expected;
  };
  const Case cases[] = {
      {"computer name", {{"ComputerName", " Studio \n"}}, {}, {}, "Studio"},
      {"local host name when no computer name",
       {{"LocalHostName", "studio-host"}},
       {},
       {},
       "studio-host"},
      {"blank computer name falls to local host name",
       {{"ComputerName", "  "}, {"LocalHostName", "lh"}},
       {},
       {},
       "lh"},
      {"control character skips local host name",
       {{"ComputerName", "Stu\adio"}, {"LocalHostName", "lh"}},
       "Env",
       {},
       "Env"},
      {"hostname variable", {}, {}, "host-var", "host-var"},
      {"empty COMPUTERNAME is taken and fails", {}, "", "host-var", "This device"},
      {"nothing at all", {}, {}, {}, "This device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNames names;
    names.answers = c.answers;
    c.computername ? (void)::setenv("COMPUTERNAME", c.computername->c_str(), 1)
                   : (void)::unsetenv("COMPUTERNAME");
    c.hostname ? (void)::setenv("HOSTNAME", c.hostname->c_str(), 1) : (void)::unsetenv("HOSTNAME");
    EXPECT_EQ(system_device_name(names), c.expected);
  }
}

// Computed independently with b3sum over the label bytes and the key 00 01 .. 1f.
constexpr const char* GOLDEN_ID = "mq-c7c404bcc1beaf3c007e91bc050c63a7";
constexpr const char* GOLDEN_FINGERPRINT = "C7:C4:04:BC:C1:BE:AF:3C";
constexpr const char* GOLDEN_CODE = "866757460";

TEST(IdentityDerive, GoldenValues) {
  PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  auto [id, fingerprint] = derive_device_id(key);
  // Fixed by the labels: every device must derive the same values from the same key.
  EXPECT_EQ(id, GOLDEN_ID);
  EXPECT_EQ(fingerprint, GOLDEN_FINGERPRINT);
  EXPECT_EQ(derive_device_code(fingerprint), GOLDEN_CODE);
  EXPECT_EQ(id.substr(3, 16), [&] {
    std::string hex;
    for (char ch : fingerprint)
      if (ch != ':') hex += static_cast<char>(std::tolower(ch));
    return hex;
  }());
}

TEST(IdentityDerive, CodesKeepLeadingZeros) {
  // Search a few fingerprints for a code below 10^8; one in ten has a leading zero.
  int found = 0;
  for (int i = 0; i < 200 && found == 0; ++i) {
    std::string code = derive_device_code("FP-" + std::to_string(i));
    ASSERT_EQ(code.size(), 9u);
    if (code[0] == '0') ++found;
  }
  EXPECT_GT(found, 0);
}

TEST(IdentityStatus, JsonIsByteExactAndNamesTheKeyFileInTheDesktopLanguage) {
  DeviceIdentityStatus s{"mq-00112233445566778899aabbccddeeff", "Desk", "00:11:22:33:44:55:66:77",
                         "012345678", 1700000000000};
  const std::pair<i18n::DesktopLanguage, std::string> cases[] = {
      {i18n::DesktopLanguage::en, "private file of the current user (0600)"},
      {i18n::DesktopLanguage::zh, "当前用户的私有文件（0600）"},
  };
  for (const auto& [language, protection] : cases) {
    i18n::store_desktop_language(language);
    EXPECT_EQ(util::dump_lossy(s.to_json()),
              "{\"deviceId\":\"mq-00112233445566778899aabbccddeeff\",\"displayName\":\"Desk\","
              "\"fingerprint\":\"00:11:22:33:44:55:66:77\",\"deviceCode\":\"012345678\","
              "\"keyAlgorithm\":\"Ed25519\",\"protection\":\"" +
                  protection + "\",\"createdAtMillis\":1700000000000}");
  }
}

}  // namespace
}  // namespace identity
