#include "pairing/store.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "identity/identity.hpp"
#include "util/hex.hpp"
#include "util/io.hpp"

namespace pairing {
namespace {

namespace fs = std::filesystem;
using Key = std::array<std::uint8_t, 32>;

Key key_of(std::uint8_t seed) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

std::string hex(const Key& k) { return util::hex_encode(std::span<const std::uint8_t>(k)); }

std::string entry_json(const Key& k, const std::string& name, std::string id = "",
                       std::string key_text = "", const std::string& paired_at = "7") {
  auto [derived_id, fp] = identity::derive_device_id(k);
  if (id.empty()) id = derived_id;
  if (key_text.empty()) key_text = hex(k);
  return "{\"device_id\":\"" + id + "\",\"display_name\":\"" + name + "\",\"fingerprint\":\"" + fp +
         "\",\"public_key\":\"" + key_text + "\",\"paired_at_millis\":" + paired_at + "}";
}

std::string file_with(std::initializer_list<std::string> entries, int version = 1) {
  std::string out = "{\"schema_version\":" + std::to_string(version) + ",\"devices\":[";
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out += ",";
    out += e;
    first = false;
  }
  return out + "]}";
}

class StoreDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marlune-store-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "trusted_devices.json"; }
  void put(const std::string& text) { ASSERT_TRUE(util::atomic_write_file(file(), text, 0644)); }
  std::string contents() const { return util::read_file(file()).value_or("<absent>"); }
  std::shared_ptr<TrustedDeviceStore> load() {
    auto s = TrustedDeviceStore::load(dir_);
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : nullptr;
  }
  fs::path dir_;
};

TEST_F(StoreDir, MissingFileIsEmptyAndWritesNothing) {
  auto store = load();
  EXPECT_TRUE(store->views().empty());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(store->trusted_identity(key_of(1)));
}

TEST_F(StoreDir, UnparseableFilesAreMovedAside) {
  const std::string variants[] = {
      "{",
      // One entry without paired_at_millis spoils the whole file.
      "{\"schema_version\":1,\"devices\":[{\"device_id\":\"x\",\"display_name\":\"n\","
      "\"fingerprint\":\"f\",\"public_key\":\"" +
          hex(key_of(1)) + "\"}]}",
      // A time beyond 128 bits is no time at all.
      file_with({entry_json(key_of(1), "n", "", "", "340282366920938463463374607431768211456")}),
  };
  for (const auto& text : variants) {
    put(text);
    auto store = load();
    EXPECT_TRUE(store->views().empty());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(util::read_file(dir_ / "trusted_devices.json.corrupted").value_or(""), text);
  }
}

// Another writer may store times past 64 bits; they load, show and save exactly.
TEST_F(StoreDir, PairingTimesBeyondSixtyFourBitsAreKeptExactly) {
  const std::string max = "340282366920938463463374607431768211455";
  const std::string just_over = "18446744073709551616";
  put(file_with({entry_json(key_of(1), "Max", "", "", max),
                 entry_json(key_of(2), "Over", "", "", just_over)}));
  auto store = load();
  ASSERT_EQ(store->views().size(), 2u);
  EXPECT_FALSE(fs::exists(dir_ / "trusted_devices.json.corrupted"));
  std::vector<std::string> shown;
  for (const auto& v : store->views()) shown.push_back(util::dump_lossy(v.to_json()));
  EXPECT_NE(shown[0].find("\"pairedAtMillis\":" + max + "}"), std::string::npos) << shown[0];
  EXPECT_NE(shown[1].find("\"pairedAtMillis\":" + just_over + "}"), std::string::npos);

  ASSERT_TRUE(store->upsert(key_of(3), "New", 5));
  EXPECT_NE(contents().find("\"paired_at_millis\": " + max + "\n"), std::string::npos)
      << contents();
  EXPECT_NE(contents().find("\"paired_at_millis\": " + just_over + "\n"), std::string::npos);
  auto reloaded = load();
  EXPECT_EQ(reloaded->views().size(), 3u);
}

TEST_F(StoreDir, LoadRepairsEntries) {
  Key a = key_of(1), b = key_of(50), c = key_of(100);
  std::string upper = hex(c);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  put(file_with({
      entry_json(a, std::string(65, 'n')),       // name too long
      entry_json(b, "Old", "mq-old-format"),     // old id format
      entry_json(c, "Upper", "", upper),         // upper-case hex
      entry_json(c, "Long", "", hex(c) + "00"),  // 66 characters
      entry_json(a, "Duplicate"),                // second entry with a's key
      entry_json(c, "  "),                       // two spaces is a valid store name
  }));
  auto store = load();
  auto views = store->views();
  ASSERT_EQ(views.size(), 3u);
  auto [a_id, a_fp] = identity::derive_device_id(a);
  auto [b_id, b_fp] = identity::derive_device_id(b);
  auto t = store->trusted_identity(a);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->display_name, "Trusted Device");
  EXPECT_EQ(t->device_id, a_id);
  EXPECT_EQ(store->trusted_identity(b)->device_id, b_id);
  EXPECT_EQ(store->trusted_identity(c)->display_name, "  ");

  // The repaired list was saved once, in store order, with version 1.
  auto reloaded = load();
  EXPECT_EQ(contents(), store::store_file_text({
                            {a_id, "Trusted Device", a_fp, hex(a), 7},
                            {b_id, "Old", b_fp, hex(b), 7},
                            {identity::derive_device_id(c).first, "  ",
                             identity::derive_device_id(c).second, hex(c), 7},
                        }));
}

TEST_F(StoreDir, VersionTwoIsKeptUntilTheNextSave) {
  std::string text = file_with({entry_json(key_of(1), "Desk")}, 2);
  put(text);
  auto store = load();
  EXPECT_EQ(store->views().size(), 1u);
  EXPECT_EQ(contents(), text);
  ASSERT_TRUE(store->upsert(key_of(2), "Laptop", 9));
  EXPECT_NE(contents().find("\"schema_version\": 1"), std::string::npos);
}

TEST_F(StoreDir, UpsertRemoveAndViews) {
  auto store = load();
  ASSERT_TRUE(store->upsert(key_of(1), "beta", 1));
  ASSERT_TRUE(store->upsert(key_of(2), "alpha", 2));
  ASSERT_TRUE(store->upsert(key_of(3), "Alpha", 3));
  ASSERT_TRUE(store->upsert(key_of(4), "alpha", 4));
  std::vector<std::string> order;
  for (const auto& v : store->views())
    order.push_back(v.display_name + util::u128_to_decimal(v.paired_at_millis));
  EXPECT_EQ(order, (std::vector<std::string>{"Alpha3", "alpha2", "alpha4", "beta1"}));

  // Pairing again moves the device to the end with its new name; one entry per id.
  auto again = store->upsert(key_of(1), "beta again", 10);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key, hex(key_of(1)));
  auto reloaded = load();
  auto text = contents();
  EXPECT_EQ(text.find("\"beta\""), std::string::npos);
  EXPECT_GT(text.find("beta again"), text.find("\"Alpha\""));

  EXPECT_EQ(store->upsert(key_of(5), "", 1).error().display(),
            "ERR_TRUSTED_STORE: ERR_TRUSTED_STORE_NAME_INVALID");
  EXPECT_EQ(store->upsert(key_of(5), "a\nb", 1).error().display(),
            "ERR_TRUSTED_STORE: ERR_TRUSTED_STORE_NAME_INVALID");

  auto before = contents();
  EXPECT_EQ(store->remove("mq-unknown"), false);
  EXPECT_EQ(contents(), before);
  EXPECT_EQ(store->remove(again->device_id), true);
  EXPECT_FALSE(store->trusted_identity(key_of(1)));
  EXPECT_EQ(load()->views().size(), 3u);
}

TEST_F(StoreDir, EmptyListFormat) {
  auto store = load();
  ASSERT_TRUE(store->upsert(key_of(1), "x", 1));
  ASSERT_TRUE(store->remove(store->views()[0].device_id));
  EXPECT_EQ(contents(), "{\n  \"schema_version\": 1,\n  \"devices\": []\n}");
}

TEST(PairingErrorText, Kinds) {
  EXPECT_EQ(PairingError::io("x").display(), "ERR_PAIRING_IO: x");
  EXPECT_EQ(PairingError::unavailable("可信设备库不可用").display(),
            "ERR_PAIRING_UNAVAILABLE: 可信设备库不可用");
  EXPECT_EQ(PairingError::identity("y").display(), "ERR_IDENTITY_UNAVAILABLE: y");
}

}  // namespace
}  // namespace pairing
