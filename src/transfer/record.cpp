#include "transfer/record.hpp"

#include <sys/stat.h>

#include <array>
#include <iterator>

#include <fmt/format.h>

#include "util/io.hpp"
#include "util/json_text.hpp"

namespace transfer {
namespace {

constexpr std::array<const char*, 10> KEYS = {
    "fileId",    "fileName",  "fileSize",   "fastHash",         "createdAtMillis",
    "isInstant", "cachePath", "sourcePath", "uploaderDeviceId", "uploaderDeviceName"};

std::expected<std::string, std::string> text_of(const util::Json& v, const char* key) {
  if (!v.is_string()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected a string for `{}`", util::json_kind_name(v), key));
  }
  return v.get<std::string>();
}

std::expected<std::uint64_t, std::string> u64_of(const util::Json& v, const char* key) {
  util::Json wrapper = util::Json::object();
  wrapper[key] = v;
  return util::json_u64(wrapper, key);
}

// Member i of the record from its JSON value.
std::expected<void, std::string> assign(TransferFileInfo& r, std::size_t i, const util::Json& v) {
  std::string* texts[] = {
      &r.file_id, &r.file_name,  nullptr,        &r.fast_hash,          nullptr,
      nullptr,    &r.cache_path, &r.source_path, &r.uploader_device_id, &r.uploader_device_name};
  if (texts[i] != nullptr) {
    auto t = text_of(v, KEYS[i]);
    if (!t) return std::unexpected(t.error());
    *texts[i] = std::move(*t);
  } else if (i == 2 || i == 4) {
    auto n = u64_of(v, KEYS[i]);
    if (!n) return std::unexpected(n.error());
    (i == 2 ? r.file_size : r.created_at_millis) = *n;
  } else {
    if (!v.is_boolean()) {
      return std::unexpected(fmt::format("invalid type: {}, expected a boolean for `isInstant`",
                                         util::json_kind_name(v)));
    }
    r.is_instant = v.get<bool>();
  }
  return {};
}

}  // namespace

util::OrderedJson TransferFileInfo::to_ordered_json() const {
  util::OrderedJson j;
  j["fileId"] = file_id;
  j["fileName"] = file_name;
  j["fileSize"] = file_size;
  j["fastHash"] = fast_hash;
  j["createdAtMillis"] = created_at_millis;
  j["isInstant"] = is_instant;
  j["cachePath"] = cache_path;
  j["sourcePath"] = source_path;
  j["uploaderDeviceId"] = uploader_device_id;
  j["uploaderDeviceName"] = uploader_device_name;
  return j;
}

// nlohmann escapes exactly the quote, the backslash and U+0000-001F (\b \f \n \r \t, else
// \u00xx in lower case) and writes '/' and non-ASCII as they are, which is the record format.
std::string TransferFileInfo::to_json() const { return util::dump_lossy(to_ordered_json()); }

void TransferFileInfo::append_json(std::string& out) const {
  const auto text = [&](std::string_view key, const std::string& value) {
    out += key;
    util::append_json_string(out, value);
  };
  const auto number = [&](std::string_view key, std::uint64_t value) {
    out += key;
    fmt::format_to(std::back_inserter(out), "{}", value);
  };
  text("{\"fileId\":", file_id);
  text(",\"fileName\":", file_name);
  number(",\"fileSize\":", file_size);
  text(",\"fastHash\":", fast_hash);
  number(",\"createdAtMillis\":", created_at_millis);
  out += is_instant ? ",\"isInstant\":true" : ",\"isInstant\":false";
  text(",\"cachePath\":", cache_path);
  text(",\"sourcePath\":", source_path);
  text(",\"uploaderDeviceId\":", uploader_device_id);
  text(",\"uploaderDeviceName\":", uploader_device_name);
  out += '}';
}

std::string TransferFileInfo::to_json_pretty(int indent_level) const {
  std::string text = util::dump_lossy(to_ordered_json(), 2);
  if (indent_level == 0) return text;
  std::string pad(static_cast<std::size_t>(indent_level) * 2, ' ');
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += pad;
  }
  return out;
}

std::expected<TransferFileInfo, std::string> record_from_json(const util::Json& value) {
  TransferFileInfo r;
  if (value.is_array()) {
    if (value.size() < 6 || value.size() > 10) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct TransferFileInfo with 6 to 10 elements",
                      value.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto a = assign(r, i, value[i]); !a) return std::unexpected(a.error());
    }
    return r;
  }
  if (!value.is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct TransferFileInfo",
                                       util::json_kind_name(value)));
  }
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    auto it = value.find(KEYS[i]);
    if (it == value.end()) {
      if (i < 6) return std::unexpected(fmt::format("missing field `{}`", KEYS[i]));
      continue;
    }
    if (auto a = assign(r, i, *it); !a) return std::unexpected(a.error());
  }
  return r;
}

std::expected<TransferFileInfo, std::string> read_record(std::string_view text) {
  auto doc = util::parse_json_strict(text);
  if (!doc) return std::unexpected(doc.error());
  return record_from_json(*doc);
}

std::string records_to_json(const std::vector<TransferFileInfo>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out += ",";
    records[i].append_json(out);
  }
  return out + "]";
}

TransferManifest parse_manifest(std::string_view text) {
  // A file id repeated inside "files" keeps its later record; repeats elsewhere are errors.
  auto doc = util::parse_json_strict(text, /*last_wins_depth=*/2);
  if (!doc) return {};
  const util::Json* files = nullptr;
  if (doc->is_object()) {
    auto it = doc->find("files");
    if (it != doc->end()) files = &*it;
  } else if (doc->is_array() && doc->size() == 1) {
    files = &(*doc)[0];
  }
  if (files == nullptr || !files->is_object()) return {};
  TransferManifest m;
  for (auto it = files->begin(); it != files->end(); ++it) {
    auto record = record_from_json(it.value());
    if (!record) return {};
    m.files[it.key()] = std::move(*record);
  }
  return m;
}

TransferManifest read_manifest(const std::filesystem::path& path) {
  auto text = util::read_file(path);
  if (!text) return {};
  return parse_manifest(*text);
}

namespace {
util::OrderedJson manifest_json(const TransferManifest& m) {
  util::OrderedJson files = util::OrderedJson::object();
  for (const auto& [id, record] : m.files) files[id] = record.to_ordered_json();
  util::OrderedJson j;
  j["files"] = std::move(files);
  return j;
}
}  // namespace

std::string manifest_to_compact(const TransferManifest& m) {
  return util::dump_lossy(manifest_json(m));
}
std::string manifest_to_pretty(const TransferManifest& m) {
  return util::dump_lossy(manifest_json(m), 2);
}

std::string TransferPathInfo::to_json() const {
  util::OrderedJson j;
  j["path"] = path;
  j["size"] = size;
  j["is_file"] = is_file;
  return util::dump_lossy(j);
}

std::vector<TransferPathInfo> inspect_paths(const std::vector<std::string>& paths) {
  std::vector<TransferPathInfo> rows;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    rows.push_back({p, static_cast<std::uint64_t>(st.st_size), S_ISREG(st.st_mode)});
  }
  return rows;
}

}  // namespace transfer
