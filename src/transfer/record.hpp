#pragma once
// The shared file record, its written forms and reader, and the cache manifest.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace transfer {

/// One shared file, local or offered by a peer.
struct TransferFileInfo {
  std::string file_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::string fast_hash;
  std::uint64_t created_at_millis = 0;  // ms since the Unix epoch
  bool is_instant = false;
  std::string cache_path;
  std::string source_path;
  std::string uploader_device_id;
  std::string uploader_device_name;

  util::OrderedJson to_ordered_json() const;
  /// Compact form: no white space, members in their fixed order.
  std::string to_json() const;
  /// Appends the compact form without building a JSON value on the way.
  void append_json(std::string& out) const;
  /// Pretty form at the given nesting level (two spaces per level).
  std::string to_json_pretty(int indent_level = 0) const;

  bool operator==(const TransferFileInfo&) const = default;
};

/// Reads a record (object or positional array form); the error is the reader's text.
std::expected<TransferFileInfo, std::string> read_record(std::string_view text);
std::expected<TransferFileInfo, std::string> record_from_json(const util::Json& value);
/// "[rec,rec]" in list order.
std::string records_to_json(const std::vector<TransferFileInfo>& records);

/// The local records by file id.
struct TransferManifest {
  std::map<std::string, TransferFileInfo> files;
};

/// Never fails: a missing or damaged file is the empty manifest.
TransferManifest read_manifest(const std::filesystem::path& path);
TransferManifest parse_manifest(std::string_view text);
std::string manifest_to_compact(const TransferManifest& manifest);
std::string manifest_to_pretty(const TransferManifest& manifest);

/// One row of the path inspection.
struct TransferPathInfo {
  std::string path;
  std::uint64_t size = 0;
  bool is_file = false;
  std::string to_json() const;
};

/// Rows for the paths whose metadata can be read, in the order given.
std::vector<TransferPathInfo> inspect_paths(const std::vector<std::string>& paths);

}  // namespace transfer
