#pragma once
// The share cache: private copies of offered files, their manifest, and the peers' offers.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "transfer/record.hpp"

namespace transfer {

/// Cheap to copy; copies share the same maps.
class TransferCacheService {
 public:
  /// Creates transfers/cache under data_dir, loads the manifest, drops records whose copy is
  /// gone and rewrites the manifest compactly. Fails with "ERR_CACHE_CREATE_DIR: ...".
  static std::expected<TransferCacheService, std::string> create(
      const std::filesystem::path& data_dir);

  std::expected<TransferFileInfo, std::string> upload_file(const std::string& source,
                                                           const std::string& uploader_id,
                                                           const std::string& uploader_name) const;
  /// Failures are logged and skipped.
  std::vector<TransferFileInfo> upload_files(const std::vector<std::string>& sources,
                                             const std::string& uploader_id,
                                             const std::string& uploader_name) const;
  /// Local and peer records (a local record hides a peer one with its id), newest first.
  std::vector<TransferFileInfo> list_files() const;
  /// As list_files, with peer records only from the active device ids.
  std::vector<TransferFileInfo> list_visible_files(const std::vector<std::string>& active) const;
  /// records_to_json of list_visible_files, written straight from the maps: the page's listing,
  /// which must stay cheap with many thousands of records. Kept, and shared, until a record
  /// changes.
  std::shared_ptr<const std::string> visible_files_json(
      const std::vector<std::string>& active) const;
  std::vector<TransferFileInfo> list_local_files() const;

  /// Records one peer may hold, counted by the authenticated device that sent them (not by the
  /// uploader fields, which the sender writes freely); far above any real drawer, it keeps a
  /// misbehaving peer from filling memory and the listing.
  static constexpr std::size_t PEER_RECORD_LIMIT = 10'000;

  /// Stores or replaces the peer record of its file id, as sent by the device `source`. A
  /// record that would put its source above PEER_RECORD_LIMIT is dropped (false); the first
  /// drop is logged once, until that source holds fewer again.
  bool add_peer_file(const TransferFileInfo& record, const std::string& source) const;
  std::optional<TransferFileInfo> get_peer_file(const std::string& id) const;
  void remove_peer_file(const std::string& id) const;
  bool is_locally_cached(const std::string& id) const;

  std::expected<std::filesystem::path, std::string> get_local_file_path(
      const std::string& id) const;
  std::expected<std::string, std::string> save_file_to(const std::string& id,
                                                       const std::filesystem::path& folder) const;
  std::expected<std::string, std::string> save_file_as(const std::string& id,
                                                       const std::filesystem::path& target) const;
  std::expected<void, std::string> delete_file(const std::string& id) const;
  /// Removes records created before the cutoff (ms since the Unix epoch); answers their ids.
  std::expected<std::vector<std::string>, std::string> delete_older_than_millis(
      std::uint64_t cutoff) const;
  std::expected<void, std::string> clear_all() const;
  /// Writes the manifest (pretty form); saves never overlap.
  std::expected<void, std::string> save_manifest() const;

  const std::filesystem::path& cache_dir() const { return shared_->cache_dir; }
  const std::filesystem::path& manifest_path() const { return shared_->manifest_path; }

 private:
  /// A peer record and the device whose session delivered it.
  struct PeerRecord {
    TransferFileInfo record;
    std::string source;
  };
  /// The peer records by their own file id, and how many each source holds.
  struct PeerRecords {
    std::map<std::string, PeerRecord> files;
    std::unordered_map<std::string, std::size_t> held;
    std::unordered_set<std::string> refused;  // sources whose drop has been logged
    using Iterator = std::map<std::string, PeerRecord>::iterator;
    void erase(Iterator it);
    void release(const std::string& source);
  };
  struct Shared {
    std::filesystem::path root, cache_dir, manifest_path;
    // Lock order: manifest_lock is never held while peer_lock is taken, nor the reverse.
    mutable std::shared_mutex manifest_lock;
    TransferManifest manifest;
    mutable std::shared_mutex peer_lock;
    PeerRecords peers;
    mutable std::mutex save_lock;  // one manifest write at a time
    // Counts the changes to either map, each made under its lock: a listing is only as fresh
    // as the count it was made at.
    std::atomic<std::uint64_t> generation{0};
    // The last listing, for the count and active ids it was made at: the page lists again
    // every second while a session is up, mostly with nothing changed.
    mutable std::mutex listing_lock;
    std::uint64_t listing_generation = 0;
    std::vector<std::string> listing_active;
    std::shared_ptr<const std::string> listing;
  };
  explicit TransferCacheService(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::string make_visible_files_json(const std::vector<std::string>& active) const;
  bool inside_cache_dir(const std::string& path) const;
  /// The local record of `id` whose cached copy exists, or the save operations' failure text.
  std::expected<TransferFileInfo, std::string> saveable_record(const std::string& id) const;
  std::vector<TransferFileInfo> collect(const std::vector<std::string>* active) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace transfer
