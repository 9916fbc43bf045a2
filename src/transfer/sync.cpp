// Offers and deletes between peers: this device's list pushed to each new session, and what
// peers announce applied to the cache.

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "platform/shell.hpp"
#include "transfer/cache.hpp"
#include "transfer/transfer.hpp"
#include "transport/control/channel.hpp"

namespace transfer {

asio::awaitable<void> push_local_files(std::shared_ptr<control::ControlChannel> channel) {
  if (auto cache = TRANSFER_CACHE()) {
    auto& rt = *channel->context.runtime;
    std::vector<TransferFileInfo> records;
    co_await rt.spawn_blocking([&] { records = cache->list_local_files(); });
    for (const auto& record : records) {
      (void)co_await channel->send_file_offer(record.to_json());
    }
  }
  control::ControlMessage query;
  query.value = control::ControlMessage::FileQuery{};
  (void)co_await channel->sender->send(std::move(query));
}

void start_peer_file_sync(std::shared_ptr<control::ControlChannel> channel) {
  if (!channel || !channel->context.runtime) return;
  auto* rt = channel->context.runtime;
  rt->spawn(push_local_files(std::move(channel)));
}

void handle_remote_file_offer(const std::string& payload, const std::string& source,
                              PeerFileLog& log) {
  auto record = read_record(payload);
  // Ids become partial-file names and request lines: anything else is not an offer.
  if (!record || !stream::is_file_id(record->file_id)) return;
  // An offer over the peer's limit goes unlogged and unshown: the cache logs the first one.
  auto cache = TRANSFER_CACHE();
  if (cache && !cache->add_peer_file(*record, source)) return;
  log.write(PeerFileLog::Kind::offer, source, [&] {
    return fmt::format("收到来自对端的文件共享 Offer: {} ({})",
                       diagnostics::clip_remote(record->file_name),
                       diagnostics::clip_remote(record->uploader_device_name));
  });
  if (auto* app = TRANSFER_APP_HANDLE()) {
    app->emit("transfer-peer-file-received", record->to_ordered_json());
  }
}

void handle_remote_file_delete(const std::string& file_id, const std::string& source,
                               PeerFileLog& log) {
  log.write(PeerFileLog::Kind::remote_delete, source, [&] {
    return fmt::format("收到来自对端的文件删除广播: {}", diagnostics::clip_remote(file_id));
  });
  if (auto cache = TRANSFER_CACHE()) {
    if (cache->is_locally_cached(file_id)) {
      log.write(PeerFileLog::Kind::local_delete, source, [&] {
        return fmt::format("该文件为本机上传，正在执行本地物理缓存删除: {}",
                           diagnostics::clip_remote(file_id));
      });
      (void)cache->delete_file(file_id);
    } else {
      cache->remove_peer_file(file_id);
    }
  }
  if (auto* app = TRANSFER_APP_HANDLE()) app->emit("transfer-peer-file-deleted", file_id);
}

}  // namespace transfer
