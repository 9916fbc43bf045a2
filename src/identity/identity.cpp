#include "identity/identity.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/crypto/ed25519.hpp"
#include "settings/i18n.hpp"
#include "util/clock.hpp"
#include "util/io.hpp"
#include "util/random.hpp"

namespace identity {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t KEY_FILE_SIZE = 40;
constexpr std::uint8_t KEY_HEADER[8] = {'M', 'Q', 'I', 'D', 1, 0, 0, 0};

/// A 32-byte secret that is wiped when it goes away.
struct Seed {
  std::array<std::uint8_t, 32> bytes{};
  Seed() = default;
  Seed(const Seed&) = delete;
  Seed& operator=(const Seed&) = delete;
  ~Seed() { ::explicit_bzero(bytes.data(), bytes.size()); }
};

void wipe(std::string& s) { ::explicit_bzero(s.data(), s.size()); }

}  // namespace

struct IdentityState {
  IdentityState(IdentityMetadata m, crypto::Ed25519KeyPair k)
      : metadata(std::move(m)), key(std::move(k)) {}
  std::mutex mutex;
  IdentityMetadata metadata;
  crypto::Ed25519KeyPair key;
};

std::string IdentityError::display() const {
  switch (kind) {
    case Kind::io:
      return fmt::format("device identity I/O failed: {}", detail);
    case Kind::metadata:
      return fmt::format("device identity metadata is invalid: {}", detail);
    case Kind::random:
      return fmt::format("secure random generation failed: {}", detail);
    case Kind::invalid_key_format:
      return "protected device identity has an invalid format";
    case Kind::invalid_name:
      return "device name must contain 1 to 64 visible characters";
  }
  return {};
}

util::OrderedJson DeviceIdentityStatus::to_json() const {
  util::OrderedJson j;
  j["deviceId"] = device_id;
  j["displayName"] = display_name;
  j["fingerprint"] = fingerprint;
  j["deviceCode"] = device_code;
  j["keyAlgorithm"] = "Ed25519";
  // Where the key really is: identity.key, a file only its owner may read.
  j["protection"] = i18n::desktop_language() == i18n::DesktopLanguage::en
                        ? "private file of the current user (0600)"
                        : "当前用户的私有文件（0600）";
  util::set_u128(j, "createdAtMillis", created_at_millis);
  return j;
}

std::string metadata_to_text(const IdentityMetadata& m) {
  util::OrderedJson j;
  j["schema_version"] = m.schema_version;
  j["display_name"] = m.display_name;
  util::set_u128(j, "created_at_millis", m.created_at_millis);
  return util::dump_lossy(j, 2);
}

namespace {

Result<IdentityMetadata> parse_metadata(std::string_view text) {
  auto doc = util::parse_json_strict(text, 0, /*exact_big_integers=*/true);
  if (!doc) return std::unexpected(IdentityError::metadata(doc.error()));
  IdentityMetadata m;
  auto version = util::json_u32(*doc, "schema_version");
  if (!version) return std::unexpected(IdentityError::metadata(version.error()));
  auto name = util::json_string(*doc, "display_name");
  if (!name) return std::unexpected(IdentityError::metadata(name.error()));
  auto created = util::json_u128(*doc, "created_at_millis");
  if (!created) return std::unexpected(IdentityError::metadata(created.error()));
  return IdentityMetadata{*version, std::move(*name), *created};
}

// identity.json keeps the umask-narrowed 0666 mode it always had; only the write is atomic.
Result<void> write_metadata(const fs::path& path, const IdentityMetadata& m, bool create_new) {
  std::error_code ec;
  if (create_new && fs::exists(path, ec)) {
    return std::unexpected(IdentityError::io(util::io_error_text(EEXIST)));
  }
  auto written = util::atomic_write_file(path, metadata_to_text(m), util::with_umask(0666));
  if (!written) return std::unexpected(IdentityError::io(written.error()));
  return {};
}

struct Loaded {
  IdentityMetadata metadata;
  std::shared_ptr<IdentityState> state;
};

std::shared_ptr<IdentityState> state_from_seed(std::span<const std::uint8_t, 32> seed,
                                               IdentityMetadata metadata) {
  return std::make_shared<IdentityState>(std::move(metadata),
                                         crypto::Ed25519KeyPair::from_seed(seed));
}

Result<std::shared_ptr<IdentityState>> create_identity(const fs::path& json_path,
                                                       const fs::path& key_path,
                                                       const ComputerNameSource& names) {
  Seed seed;
  if (auto drawn = util::fill_random(seed.bytes); !drawn) {
    return std::unexpected(IdentityError::random(drawn.error()));
  }
  std::string image(KEY_FILE_SIZE, '\0');
  std::memcpy(image.data(), KEY_HEADER, 8);
  std::memcpy(image.data() + 8, seed.bytes.data(), 32);
  auto written = util::atomic_write_file(key_path, image, 0600);
  wipe(image);
  if (!written) return std::unexpected(IdentityError::io(written.error()));

  IdentityMetadata metadata{
      1, system_device_name(names),
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, util::now_wall_millis()))};
  if (auto r = write_metadata(json_path, metadata, /*create_new=*/true); !r) {
    std::error_code ec;
    fs::remove(key_path, ec);
    return std::unexpected(r.error());
  }
  return state_from_seed(seed.bytes, std::move(metadata));
}

// The stored pair, or nullopt when either file is damaged.
std::optional<std::shared_ptr<IdentityState>> read_identity(const fs::path& json_path,
                                                            const fs::path& key_path) {
  auto key = util::read_secret_file(key_path);
  if (!key) return std::nullopt;
  struct Wiper {
    std::string& s;
    ~Wiper() { wipe(s); }
  } wiper{*key};
  if (key->size() != KEY_FILE_SIZE || std::memcmp(key->data(), KEY_HEADER, 8) != 0) {
    return std::nullopt;
  }
  auto json = util::read_file(json_path);
  if (!json) return std::nullopt;
  auto metadata = parse_metadata(*json);
  if (!metadata) return std::nullopt;
  std::span<const std::uint8_t, 32> seed(reinterpret_cast<const std::uint8_t*>(key->data()) + 8,
                                         32);
  return state_from_seed(seed, std::move(*metadata));
}

Result<bool> file_exists(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(IdentityError::io(util::io_error_text(ec.value())));
  }
  return fs::exists(st);
}

void discard(const fs::path& json_path, const fs::path& key_path) {
  std::error_code ec;
  fs::remove(key_path, ec);
  fs::remove(json_path, ec);
}

}  // namespace

Result<DeviceIdentityService> DeviceIdentityService::load_or_create(
    const fs::path& data_dir, const ComputerNameSource& names) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(IdentityError::io(util::io_error_text(ec.value())));
  fs::path json_path = data_dir / "identity.json";
  fs::path key_path = data_dir / "identity.key";
  auto json_exists = file_exists(json_path);
  if (!json_exists) return std::unexpected(json_exists.error());
  auto key_exists = file_exists(key_path);
  if (!key_exists) return std::unexpected(key_exists.error());

  std::shared_ptr<IdentityState> state;
  if (*json_exists && *key_exists) {
    if (auto loaded = read_identity(json_path, key_path)) state = std::move(*loaded);
  }
  if (!state) {
    if (*json_exists || *key_exists) discard(json_path, key_path);
    auto created = create_identity(json_path, key_path, names);
    if (!created) return std::unexpected(created.error());
    state = std::move(*created);
  }

  IdentityMetadata& m = state->metadata;
  if (m.schema_version != 1) {
    return std::unexpected(IdentityError::metadata(
        fmt::format("unsupported identity schema version {}", m.schema_version)));
  }
  if (!validate_display_name(m.display_name)) {
    return std::unexpected(IdentityError::invalid_name());
  }
  if (m.display_name == "This device") {
    std::string name = system_device_name(names);
    if (name != "This device") {
      IdentityMetadata renamed = m;
      renamed.display_name = name;
      if (auto r = write_metadata(json_path, renamed, false); !r) return std::unexpected(r.error());
      m = std::move(renamed);
    }
  }
  return DeviceIdentityService(json_path, std::move(state));
}

Result<DeviceIdentityStatus> DeviceIdentityService::status() const {
  std::lock_guard lock(state_->mutex);
  auto [id, fingerprint] = derive_device_id(state_->key.public_key());
  return DeviceIdentityStatus{id, state_->metadata.display_name, fingerprint,
                              derive_device_code(fingerprint), state_->metadata.created_at_millis};
}

Result<DeviceIdentityStatus> DeviceIdentityService::rename(std::string_view new_name) const {
  auto name = validate_display_name(new_name);
  if (!name) return std::unexpected(name.error());
  {
    std::lock_guard lock(state_->mutex);
    IdentityMetadata updated = state_->metadata;
    updated.display_name = *name;
    if (auto r = write_metadata(json_path_, updated, false); !r) return std::unexpected(r.error());
    state_->metadata = std::move(updated);
  }
  return status();
}

Result<Signature> DeviceIdentityService::sign(std::span<const std::uint8_t> message) const {
  std::lock_guard lock(state_->mutex);
  return state_->key.sign(message);
}

Result<LocalIdentity> DeviceIdentityService::local_identity() const {
  std::lock_guard lock(state_->mutex);
  return LocalIdentity{state_->metadata.display_name, state_->key.public_key()};
}

std::string short_device_id(std::string_view id) {
  if (id.size() < 11) return "unknown";
  if (id.size() > 11 && (static_cast<unsigned char>(id[11]) & 0xC0) == 0x80) return "unknown";
  return std::string(id.substr(0, 11));
}

}  // namespace identity
