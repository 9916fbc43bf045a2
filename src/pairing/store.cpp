#include "pairing/store.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "identity/identity.hpp"
#include "util/hex.hpp"
#include "util/io.hpp"
#include "util/utf8.hpp"

namespace pairing {
namespace fs = std::filesystem;

namespace {

constexpr const char* LOG_TARGET = "pairing.store";

util::OrderedJson device_json(const StoredTrustedDevice& d) {
  util::OrderedJson j;
  j["device_id"] = d.device_id;
  j["display_name"] = d.display_name;
  j["fingerprint"] = d.fingerprint;
  j["public_key"] = d.public_key;
  util::set_u128(j, "paired_at_millis", d.paired_at_millis);
  return j;
}

struct ParsedFile {
  std::uint64_t schema_version;
  std::vector<StoredTrustedDevice> devices;
};

std::expected<ParsedFile, std::string> parse_store(std::string_view text) {
  auto doc = util::parse_json_strict(text, 0, /*exact_big_integers=*/true);
  if (!doc) return std::unexpected(doc.error());
  auto version = util::json_u32(*doc, "schema_version");
  if (!version) return std::unexpected(version.error());
  auto list = util::json_member(*doc, "devices");
  if (!list) return std::unexpected(list.error());
  if (!(*list)->is_array()) {
    return std::unexpected(
        fmt::format("`devices`: expected an array, found {}", util::json_kind_name(**list)));
  }
  ParsedFile out{*version, {}};
  for (const auto& entry : **list) {
    StoredTrustedDevice d;
    auto id = util::json_string(entry, "device_id");
    if (!id) return std::unexpected(id.error());
    auto name = util::json_string(entry, "display_name");
    if (!name) return std::unexpected(name.error());
    auto fp = util::json_string(entry, "fingerprint");
    if (!fp) return std::unexpected(fp.error());
    auto key = util::json_string(entry, "public_key");
    if (!key) return std::unexpected(key.error());
    auto at = util::json_u128(entry, "paired_at_millis");
    if (!at) return std::unexpected(at.error());
    out.devices.push_back({*id, *name, *fp, *key, *at});
  }
  return out;
}

void log_bad_key(const char* code) {
  diagnostics::log_info(LOG_TARGET, fmt::format("可信设备公钥无效，予以自动隔离丢弃: {}",
                                                PairingError::trusted_store(code).display()));
}

}  // namespace

util::OrderedJson TrustedDeviceView::to_json() const {
  util::OrderedJson j;
  j["deviceId"] = device_id;
  j["displayName"] = display_name;
  j["fingerprint"] = fingerprint;
  util::set_u128(j, "pairedAtMillis", paired_at_millis);
  return j;
}

namespace store {

bool store_name_valid(std::string_view name) {
  std::size_t n = util::utf8_scalar_count(name);
  return n >= 1 && n <= 64 && !util::has_control_char(name);
}

std::string store_file_text(const std::vector<StoredTrustedDevice>& devices) {
  util::OrderedJson j;
  j["schema_version"] = 1;
  j["devices"] = util::OrderedJson::array();
  for (const auto& d : devices) j["devices"].push_back(device_json(d));
  return util::dump_lossy(j, 2);
}

PairingResult<void> save_store_file(const fs::path& path,
                                    const std::vector<StoredTrustedDevice>& devices) {
  auto written = util::atomic_write_file(path, store_file_text(devices), util::with_umask(0666));
  if (!written) return std::unexpected(PairingError::io(written.error()));
  return {};
}

}  // namespace store

PairingResult<std::shared_ptr<TrustedDeviceStore>> TrustedDeviceStore::load(
    const fs::path& data_dir) {
  fs::path path = data_dir / "trusted_devices.json";
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(PairingError::io(util::io_error_text(ec.value())));
  }
  if (!fs::exists(st)) {
    return std::make_shared<TrustedDeviceStore>(path, std::vector<StoredTrustedDevice>{});
  }
  auto text = util::read_file(path);
  if (!text) return std::unexpected(PairingError::io(text.error()));
  auto parsed = parse_store(*text);
  if (!parsed) {
    diagnostics::log_info(
        LOG_TARGET, fmt::format("可信设备库 JSON 解析异常，自动备份并重建: {}", parsed.error()));
    fs::path aside = path;
    aside += ".corrupted";
    fs::rename(path, aside, ec);
    return std::make_shared<TrustedDeviceStore>(path, std::vector<StoredTrustedDevice>{});
  }
  if (parsed->schema_version != 1) {
    diagnostics::log_info(LOG_TARGET,
                          fmt::format("检测到不支持的可信设备库版本 {}，将重置为标准版本 {}",
                                      parsed->schema_version, 1));
  }

  bool changed = false;
  std::vector<StoredTrustedDevice> kept;
  for (auto& d : parsed->devices) {
    if (!store::store_name_valid(d.display_name)) {
      d.display_name = "Trusted Device";
      changed = true;
    }
    if (d.public_key.size() != 64) {
      log_bad_key("ERR_TRUSTED_STORE_PUBKEY_LENGTH");
      changed = true;
      continue;
    }
    std::optional<std::vector<std::uint8_t>> key;
    if (util::is_lower_hex(d.public_key)) key = util::hex_decode(d.public_key);
    if (!key) {
      log_bad_key("ERR_TRUSTED_STORE_PUBKEY_ENCODING");
      changed = true;
      continue;
    }
    auto [id, fingerprint] =
        identity::derive_device_id(std::span<const std::uint8_t, 32>(key->data(), 32));
    if (d.device_id != id || d.fingerprint != fingerprint) {
      diagnostics::log_info(
          LOG_TARGET,
          fmt::format("检测到可信设备身份摘要格式升级或版本迁移 (原ID: {}, 新ID: {})，自动平滑升级",
                      d.device_id, id));
      d.device_id = id;
      d.fingerprint = fingerprint;
      changed = true;
    }
    const std::string& derived_id = id;  // a lambda may not name a structured binding (clang 14)
    bool duplicate = std::any_of(kept.begin(), kept.end(), [&](const StoredTrustedDevice& k) {
      return k.device_id == derived_id;
    });
    if (duplicate) {
      diagnostics::log_info(LOG_TARGET, fmt::format("发现重复的可信设备 ID: {}，予以合并去重", id));
      changed = true;
      continue;
    }
    kept.push_back(std::move(d));
  }
  if (changed) (void)store::save_store_file(path, kept);
  return std::make_shared<TrustedDeviceStore>(path, std::move(kept));
}

std::optional<TrustedIdentity> TrustedDeviceStore::trusted_identity(
    std::span<const std::uint8_t, 32> key) const {
  std::string hex = util::hex_encode(std::span<const std::uint8_t>(key));
  std::lock_guard lock(mutex_);
  for (const auto& d : devices_) {
    if (d.public_key == hex) {
      TrustedIdentity t{d.device_id, d.display_name, d.fingerprint, {}};
      std::copy(key.begin(), key.end(), t.public_key.begin());
      return t;
    }
  }
  return std::nullopt;
}

PairingResult<StoredTrustedDevice> TrustedDeviceStore::upsert(std::span<const std::uint8_t, 32> key,
                                                              const std::string& display_name,
                                                              util::u128 paired_at_millis) {
  if (!store::store_name_valid(display_name)) {
    return std::unexpected(PairingError::trusted_store("ERR_TRUSTED_STORE_NAME_INVALID"));
  }
  auto [id, fingerprint] = identity::derive_device_id(key);
  StoredTrustedDevice entry{id, display_name, fingerprint,
                            util::hex_encode(std::span<const std::uint8_t>(key)), paired_at_millis};
  std::lock_guard lock(mutex_);
  std::vector<StoredTrustedDevice> next;
  for (const auto& d : devices_)
    if (d.device_id != id) next.push_back(d);
  next.push_back(entry);
  if (auto saved = store::save_store_file(path_, next); !saved) {
    return std::unexpected(saved.error());
  }
  devices_ = std::move(next);
  return entry;
}

PairingResult<bool> TrustedDeviceStore::remove(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  std::vector<StoredTrustedDevice> next;
  for (const auto& d : devices_)
    if (d.device_id != device_id) next.push_back(d);
  if (next.size() == devices_.size()) return false;
  if (auto saved = store::save_store_file(path_, next); !saved) {
    return std::unexpected(saved.error());
  }
  devices_ = std::move(next);
  return true;
}

std::vector<TrustedDeviceView> TrustedDeviceStore::views() const {
  std::vector<TrustedDeviceView> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_)
      out.push_back({d.device_id, d.display_name, d.fingerprint, d.paired_at_millis});
  }
  // std::string compares as unsigned char bytes, shorter first on a common prefix.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.display_name < b.display_name; });
  return out;
}

}  // namespace pairing
