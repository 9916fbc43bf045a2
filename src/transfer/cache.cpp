#include "transfer/cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "transfer/names.hpp"
#include "util/clock.hpp"
#include "util/io.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace transfer {
namespace fs = std::filesystem;

namespace {

constexpr const char* LOG = "transfer";

bool path_exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string os_text(const std::error_code& ec) { return util::io_error_text(ec.value()); }

std::uint64_t now_millis() {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, util::now_wall_millis()));
}

void sort_newest_first(std::vector<TransferFileInfo>& v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    return a.created_at_millis > b.created_at_millis;
  });
}

bool uploader_matches(const std::string& u, const std::string& a) {
  if (util::ascii_iequals(u, a)) return true;
  return u.starts_with(a) || a.starts_with(u);
}

}  // namespace

std::expected<TransferCacheService, std::string> TransferCacheService::create(
    const fs::path& data_dir) {
  auto shared = std::make_shared<Shared>();
  shared->root = data_dir / "transfers";
  shared->cache_dir = shared->root / "cache";
  shared->manifest_path = shared->root / "manifest.json";
  std::error_code ec;
  fs::create_directories(shared->cache_dir, ec);
  if (ec) return std::unexpected("ERR_CACHE_CREATE_DIR: " + os_text(ec));
  shared->manifest = read_manifest(shared->manifest_path);
  {
    std::unique_lock lock(shared->manifest_lock);
    std::erase_if(shared->manifest.files,
                  [](const auto& entry) { return !path_exists(entry.second.cache_path); });
    (void)util::atomic_write_file(shared->manifest_path, manifest_to_compact(shared->manifest),
                                  util::with_umask(0666));
  }
  return TransferCacheService(std::move(shared));
}

std::expected<void, std::string> TransferCacheService::save_manifest() const {
  std::lock_guard save(shared_->save_lock);
  std::string text;
  {
    std::shared_lock lock(shared_->manifest_lock);
    text = manifest_to_pretty(shared_->manifest);
  }
  // Replaced atomically: a crash mid-save must not leave a damaged manifest, which the next
  // start would read as empty and so forget every offered file.
  auto written = util::atomic_write_file(shared_->manifest_path, text, util::with_umask(0666));
  if (!written) return std::unexpected("写入 manifest.json 失败: " + written.error());
  return {};
}

std::expected<TransferFileInfo, std::string> TransferCacheService::upload_file(
    const std::string& source, const std::string& uploader_id,
    const std::string& uploader_name) const {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected("源文件不存在或非普通文件: " + source);
  }
  if (::stat(source.c_str(), &st) != 0) {
    return std::unexpected("无法读取源文件属性: " + util::io_error_text(errno));
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::string name = cache::display_name(source);
  auto hash = hash::compute_fast_hash(source);
  if (!hash) return std::unexpected(hash.error());

  {
    std::shared_lock lock(shared_->manifest_lock);
    for (const auto& [id, record] : shared_->manifest.files) {
      if (record.file_size == size && record.fast_hash == *hash && path_exists(record.cache_path)) {
        diagnostics::log_info(
            LOG, fmt::format("⚡ [秒传命中] 文件 {} 与已有条目 {} 指纹一致，无需重复拷贝", name,
                             record.file_id));
        TransferFileInfo hit = record;
        hit.is_instant = true;
        hit.source_path = util::utf8_lossy(source);
        return hit;
      }
    }
  }

  const auto token = cache::generate_random_token();
  if (!token) return std::unexpected("生成缓存文件标识失败: " + token.error());
  const std::string& id = *token;
  const fs::path target = shared_->cache_dir / fmt::format("{}_{}", id.substr(0, 8), name);
  diagnostics::log_info(LOG, fmt::format("正在将源文件复制到安全缓存: {} -> {}", source,
                                         names::quoted(target.string())));
  // The record must never name a partial copy, even after a power cut: the copy reaches the
  // disk under a temporary name and is renamed before the manifest is saved.
  if (auto copied = util::copy_file_durably(source, target); !copied)
    return std::unexpected("复制文件到安全缓存失败: " + copied.error());

  TransferFileInfo record{id,
                          name,
                          size,
                          *hash,
                          now_millis(),
                          false,
                          util::utf8_lossy(target.string()),
                          util::utf8_lossy(source),
                          uploader_id,
                          uploader_name};
  {
    std::unique_lock lock(shared_->manifest_lock);
    shared_->manifest.files[id] = record;
    ++shared_->generation;
  }
  if (auto saved = save_manifest(); !saved) return std::unexpected(saved.error());
  return record;
}

std::vector<TransferFileInfo> TransferCacheService::upload_files(
    const std::vector<std::string>& sources, const std::string& uploader_id,
    const std::string& uploader_name) const {
  std::vector<TransferFileInfo> out;
  for (const auto& source : sources) {
    auto record = upload_file(source, uploader_id, uploader_name);
    if (record) {
      out.push_back(std::move(*record));
    } else {
      diagnostics::log_info(LOG, fmt::format("跳过无效或失败文件 {}: {}", source, record.error()));
    }
  }
  return out;
}

std::vector<TransferFileInfo> TransferCacheService::collect(
    const std::vector<std::string>* active) const {
  std::vector<TransferFileInfo> out;
  {
    std::shared_lock lock(shared_->manifest_lock);
    out.reserve(shared_->manifest.files.size());
    for (const auto& [id, record] : shared_->manifest.files) out.push_back(record);
  }
  if (active == nullptr || !active->empty()) {
    std::shared_lock lock(shared_->peer_lock);
    std::vector<const TransferFileInfo*> listed;
    {
      // The ids listed so far, one lookup each: views into the local copies (out does not grow
      // before the set is gone) and into the peer map (unchanged while the lock is held).
      const auto& peers = shared_->peers.files;
      std::unordered_set<std::string_view> collected;
      collected.reserve(out.size() + peers.size());
      for (const auto& record : out) collected.insert(record.file_id);
      for (const auto& [id, entry] : peers) {
        const auto& record = entry.record;
        if (active != nullptr &&
            std::none_of(active->begin(), active->end(), [&](const std::string& a) {
              return uploader_matches(record.uploader_device_id, a);
            })) {
          continue;
        }
        if (collected.insert(record.file_id).second) listed.push_back(&record);
      }
    }
    out.reserve(out.size() + listed.size());
    for (const auto* record : listed) out.push_back(*record);
  }
  sort_newest_first(out);
  return out;
}

std::vector<TransferFileInfo> TransferCacheService::list_files() const { return collect(nullptr); }

std::vector<TransferFileInfo> TransferCacheService::list_visible_files(
    const std::vector<std::string>& active) const {
  return collect(&active);
}

std::shared_ptr<const std::string> TransferCacheService::visible_files_json(
    const std::vector<std::string>& active) const {
  // Read before the maps: a change made meanwhile counts past it, and the listing made now is
  // then not kept.
  const std::uint64_t generation = shared_->generation.load();
  {
    std::lock_guard lock(shared_->listing_lock);
    if (shared_->listing && shared_->listing_generation == generation &&
        shared_->listing_active == active)
      return shared_->listing;
  }
  auto out = std::make_shared<const std::string>(make_visible_files_json(active));
  if (shared_->generation.load() == generation) {
    std::lock_guard lock(shared_->listing_lock);
    shared_->listing_generation = generation;
    shared_->listing_active = active;
    shared_->listing = out;
  }
  return out;
}

std::string TransferCacheService::make_visible_files_json(
    const std::vector<std::string>& active) const {
  // Each record is written once into `texts`; only its place there is sorted and copied.
  struct Row {
    std::uint64_t created_at_millis;
    std::size_t begin, end;
  };
  std::string texts;
  std::vector<Row> rows;
  std::vector<std::string> local_ids;
  const auto write = [&](const TransferFileInfo& record) {
    const std::size_t begin = texts.size();
    record.append_json(texts);
    rows.push_back({record.created_at_millis, begin, texts.size()});
  };
  {
    std::shared_lock lock(shared_->manifest_lock);
    local_ids.reserve(shared_->manifest.files.size());
    rows.reserve(shared_->manifest.files.size());
    for (const auto& [id, record] : shared_->manifest.files) {
      local_ids.push_back(record.file_id);
      write(record);
    }
  }
  if (!active.empty()) {
    std::shared_lock lock(shared_->peer_lock);
    // Peer records are keyed by their own file id, so only a local record can share one.
    const std::unordered_set<std::string_view> local(local_ids.begin(), local_ids.end());
    // The uploaders met so far and whether an active id matches them: a listing holds
    // thousands of records from a handful of devices. Views into the peer map.
    std::vector<std::pair<std::string_view, bool>> uploaders;
    const auto visible = [&](const std::string& uploader) {
      for (const auto& [seen, shown] : uploaders)
        if (seen == uploader) return shown;
      const bool shown = std::any_of(active.begin(), active.end(), [&](const std::string& a) {
        return uploader_matches(uploader, a);
      });
      if (uploaders.size() < 16) uploaders.emplace_back(uploader, shown);
      return shown;
    };
    rows.reserve(rows.size() + shared_->peers.files.size());
    for (const auto& [id, entry] : shared_->peers.files) {
      const auto& record = entry.record;
      if (!visible(record.uploader_device_id)) continue;
      if (!local.empty() && local.contains(record.file_id)) continue;
      write(record);
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.created_at_millis > b.created_at_millis;
  });
  std::string out;
  out.reserve(texts.size() + rows.size() + 2);
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    out.append(texts, rows[i].begin, rows[i].end - rows[i].begin);
  }
  out += ']';
  return out;
}

std::vector<TransferFileInfo> TransferCacheService::list_local_files() const {
  std::shared_lock lock(shared_->manifest_lock);
  std::vector<TransferFileInfo> out;
  for (const auto& [id, record] : shared_->manifest.files) out.push_back(record);
  return out;
}

void TransferCacheService::PeerRecords::release(const std::string& source) {
  auto it = held.find(source);
  if (it == held.end()) return;
  if (--it->second < PEER_RECORD_LIMIT) refused.erase(source);
  if (it->second == 0) held.erase(it);
}

void TransferCacheService::PeerRecords::erase(Iterator it) {
  release(it->second.source);
  files.erase(it);
}

bool TransferCacheService::add_peer_file(const TransferFileInfo& record,
                                         const std::string& source) const {
  bool first_drop = false;
  {
    std::unique_lock lock(shared_->peer_lock);
    auto& peers = shared_->peers;
    auto it = peers.files.find(record.file_id);
    if (it != peers.files.end() && it->second.source == source) {
      it->second.record = record;  // a refresh adds nothing
      ++shared_->generation;
      return true;
    }
    auto& held = peers.held[source];
    if (held >= PEER_RECORD_LIMIT) {
      first_drop = peers.refused.insert(source).second;
    } else {
      ++held;
      ++shared_->generation;
      if (it != peers.files.end()) {
        peers.release(it->second.source);  // another source's record of this id goes
        it->second = {record, source};
      } else {
        peers.files.emplace(record.file_id, PeerRecord{record, source});
      }
      return true;
    }
  }
  if (first_drop) {
    diagnostics::log_info(
        LOG, fmt::format("event=peer_offers_dropped reason=record_limit peer={} limit={}",
                         diagnostics::clip_remote(source), PEER_RECORD_LIMIT));
  }
  return false;
}

std::optional<TransferFileInfo> TransferCacheService::get_peer_file(const std::string& id) const {
  std::shared_lock lock(shared_->peer_lock);
  auto it = shared_->peers.files.find(id);
  if (it == shared_->peers.files.end()) return std::nullopt;
  return it->second.record;
}

void TransferCacheService::remove_peer_file(const std::string& id) const {
  std::unique_lock lock(shared_->peer_lock);
  auto it = shared_->peers.files.find(id);
  if (it == shared_->peers.files.end()) return;
  shared_->peers.erase(it);
  ++shared_->generation;
}

bool TransferCacheService::is_locally_cached(const std::string& id) const {
  std::shared_lock lock(shared_->manifest_lock);
  return shared_->manifest.files.contains(id);
}

std::expected<fs::path, std::string> TransferCacheService::get_local_file_path(
    const std::string& id) const {
  std::string path;
  {
    std::shared_lock lock(shared_->manifest_lock);
    auto it = shared_->manifest.files.find(id);
    if (it == shared_->manifest.files.end()) {
      return std::unexpected("未在本地缓存中找到文件: " + id);
    }
    path = it->second.cache_path;
  }
  if (!path_exists(path)) return std::unexpected("本地缓存文件已丢失: " + names::quoted(path));
  return fs::path(path);
}

std::expected<TransferFileInfo, std::string> TransferCacheService::saveable_record(
    const std::string& id) const {
  std::optional<TransferFileInfo> record;
  {
    std::shared_lock lock(shared_->manifest_lock);
    auto it = shared_->manifest.files.find(id);
    if (it != shared_->manifest.files.end()) record = it->second;
  }
  if (!record) return std::unexpected("未在本地缓存中找到文件: " + id);
  if (!path_exists(record->cache_path)) {
    return std::unexpected("缓存文件在磁盘上已不存在: " + names::quoted(record->cache_path));
  }
  return *record;
}

std::expected<std::string, std::string> TransferCacheService::save_file_to(
    const std::string& id, const fs::path& folder) const {
  auto record = saveable_record(id);
  if (!record) return std::unexpected(record.error());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("创建目标保存目录失败: " + os_text(ec));
  // The copy creates its target exclusively: a file that appears at the chosen name meanwhile
  // is never overwritten, the next free name is taken instead.
  for (int attempt = 0;; ++attempt) {
    fs::path target = cache::generate_unique_filename(folder, record->file_name);
    fs::copy_file(record->cache_path, target, fs::copy_options::none, ec);
    if (ec == std::errc::file_exists && attempt < 1000) {
      ec.clear();
      continue;
    }
    if (ec) return std::unexpected("保存文件到目标路径失败: " + os_text(ec));
    diagnostics::log_info(LOG, "文件已成功下载保存到: " + names::quoted(target.string()));
    return util::utf8_lossy(target.string());
  }
}

std::expected<std::string, std::string> TransferCacheService::save_file_as(
    const std::string& id, const fs::path& target) const {
  auto record = saveable_record(id);
  if (!record) return std::unexpected(record.error());
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  ec.clear();
  fs::copy_file(record->cache_path, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected("另存为文件失败: " + os_text(ec));
  return util::utf8_lossy(target.string());
}

bool TransferCacheService::inside_cache_dir(const std::string& path) const {
  // Compared after resolving "." and ".." lexically, so "cache/../../x" is not inside.
  fs::path p = fs::absolute(path).lexically_normal();
  fs::path dir = fs::absolute(shared_->cache_dir).lexically_normal();
  auto [dir_end, p_it] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
  if (dir_end == dir.end()) return true;
  // A trailing empty component of "dir/" does not count.
  return std::next(dir_end) == dir.end() && dir_end->empty();
}

std::expected<void, std::string> TransferCacheService::delete_file(const std::string& id) const {
  std::optional<TransferFileInfo> removed;
  {
    std::unique_lock lock(shared_->manifest_lock);
    auto it = shared_->manifest.files.find(id);
    if (it != shared_->manifest.files.end()) {
      removed = std::move(it->second);
      shared_->manifest.files.erase(it);
      ++shared_->generation;
    }
  }
  remove_peer_file(id);
  if (!removed) return {};
  const std::string& path = removed->cache_path;
  if (inside_cache_dir(path) && path_exists(path)) {
    if (::unlink(path.c_str()) == 0) {
      diagnostics::log_info(LOG, "已安全删除缓存物理文件: " + names::quoted(path));
    } else {
      diagnostics::log_info(LOG, fmt::format("删除缓存物理文件失败: {}, 错误: {}",
                                             names::quoted(path), util::io_error_text(errno)));
    }
  }
  return save_manifest();
}

std::expected<std::vector<std::string>, std::string> TransferCacheService::delete_older_than_millis(
    std::uint64_t cutoff) const {
  std::vector<std::pair<std::string, std::string>> old;
  {
    std::shared_lock lock(shared_->manifest_lock);
    for (const auto& [id, record] : shared_->manifest.files) {
      if (record.created_at_millis < cutoff) old.emplace_back(id, record.cache_path);
    }
  }
  std::vector<std::string> removed;
  {
    std::unique_lock lock(shared_->manifest_lock);
    for (const auto& [id, path] : old) {
      if (inside_cache_dir(path) && path_exists(path)) ::unlink(path.c_str());
      shared_->manifest.files.erase(id);
      removed.push_back(id);
    }
    ++shared_->generation;
  }
  {
    std::unique_lock lock(shared_->peer_lock);
    auto& files = shared_->peers.files;
    for (auto it = files.begin(); it != files.end();) {
      auto next = std::next(it);
      if (it->second.record.created_at_millis < cutoff) {
        removed.push_back(it->first);
        shared_->peers.erase(it);
        ++shared_->generation;
      }
      it = next;
    }
  }
  if (!removed.empty()) {
    if (auto saved = save_manifest(); !saved) return std::unexpected(saved.error());
  }
  diagnostics::log_info(LOG, fmt::format("已按时间阈值清理 {} 个历史传输文件", removed.size()));
  return removed;
}

std::expected<void, std::string> TransferCacheService::clear_all() const {
  {
    std::unique_lock lock(shared_->manifest_lock);
    shared_->manifest.files.clear();
    ++shared_->generation;
  }
  {
    std::unique_lock lock(shared_->peer_lock);
    shared_->peers = {};
    ++shared_->generation;
  }
  std::error_code ec;
  if (fs::exists(shared_->cache_dir, ec)) {
    for (fs::directory_iterator it(shared_->cache_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code entry_ec;
      if (fs::is_regular_file(it->path(), entry_ec)) fs::remove(it->path(), entry_ec);
    }
  }
  if (auto saved = save_manifest(); !saved) return std::unexpected(saved.error());
  diagnostics::log_info(LOG, "已清空所有传输缓存文件");
  return {};
}

}  // namespace transfer
