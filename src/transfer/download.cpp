// The save flow of one shared file: the target folder, a local copy or a peer download.

#include <sys/stat.h>

#include "platform/runtime/runtime.hpp"
#include "transfer/cache.hpp"
#include "transfer/download.hpp"
#include "transfer/names.hpp"
#include "util/utf8.hpp"

namespace transfer {
namespace {

namespace fs = std::filesystem;

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

fs::path resolve_target_dir(const std::optional<std::string>& target_dir,
                            const std::function<fs::path()>& default_dir) {
  if (!target_dir) return default_dir();
  std::string trimmed(util::trim_unicode_whitespace(*target_dir));
  if (trimmed.empty() || trimmed.front() != '/') return default_dir();
  // A path with a NUL names no folder; the C calls would look at the part before it.
  if (trimmed.find('\0') != std::string::npos) return default_dir();
  if (is_directory(trimmed)) return trimmed;
  // Trailing slashes name the same folder: "/a/b/" has the parent "/a".
  std::string bare = trimmed;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  fs::path p(bare);
  if (bare != "/" && is_directory(p.parent_path().string())) return trimmed;
  return default_dir();
}

std::expected<std::string, std::string> save_transfer_file(const SaveRequest& request,
                                                           const SaveDeps& deps) {
  const std::string& id = request.file_id;
  if (!stream::is_file_id(id)) return std::unexpected("ERR_FILE_NOT_SHARED: " + id);
  const fs::path folder = resolve_target_dir(request.target_dir, deps.default_dir);
  auto& cache = *deps.cache;

  if (cache.is_locally_cached(id)) {
    if (!request.ask_location) return cache.save_file_to(id, folder);
    std::optional<TransferFileInfo> record;
    for (auto& r : cache.list_files()) {
      if (r.file_id == id) {
        record = std::move(r);
        break;
      }
    }
    if (!record) return std::unexpected(std::string("ERR_FILE_NOT_FOUND"));
    auto chosen = deps.save_dialog(record->file_name);
    if (!chosen) return std::unexpected(std::string("ERR_USER_CANCELLED"));
    return cache.save_file_as(id, *chosen);
  }

  auto record = cache.get_peer_file(id);
  if (!record) return std::unexpected("ERR_FILE_NOT_SHARED: " + id);
  fs::path target;
  if (request.ask_location) {
    // The peer's name as it would be saved: the dialog shows no overrides or control characters.
    auto chosen = deps.save_dialog(names::save_name(record->file_name));
    if (!chosen) return std::unexpected(std::string("ERR_USER_CANCELLED"));
    target = *chosen;
  } else {
    target = cache::generate_unique_filename(folder, record->file_name);
  }
  auto address = deps.peer_ip(record->uploader_device_id);
  if (!address) return std::unexpected(address.error());
  DownloadOptions options{{record->file_size, record->fast_hash}, request.ask_location};
  return deps.runtime
      ->spawn_joinable(deps.endpoint->download_file(deps.events, id, target, *address, options))
      .wait();
}

}  // namespace transfer
