// Bodies of the file commands: path inspection, dialogs, folders, saving a shared file and the
// clipboard-sync switch.

#include <filesystem>

#include "clipboard/clipboard.hpp"
#include "commands/bodies.hpp"
#include "platform/dialogs.hpp"
#include "platform/runtime/runtime.hpp"
#include "settings/i18n.hpp"
#include "transfer/cache.hpp"
#include "transfer/download.hpp"
#include "transfer/folders.hpp"
#include "transfer/record.hpp"
#include "transport/transport.hpp"
#include "util/utf8.hpp"

namespace commands {

platform::BridgeResult body_inspect_transfer_paths(Call& c) {
  util::OrderedJson rows = util::OrderedJson::array();
  for (const auto& row : transfer::inspect_paths(c.args.text_list("paths").value())) {
    rows.push_back(util::OrderedJson::parse(row.to_json()));
  }
  return rows;
}

platform::BridgeResult body_show_file_in_folder(Call& c) {
  if (auto shown = transfer::show_in_folder(c.args.text("path").value()); !shown) {
    return std::unexpected(shown.error());
  }
  return nullptr;
}

platform::BridgeResult body_pick_transfer_files(Call&) {
  auto title = std::string(i18n::native_text(i18n::NativeText::UploadFilesTitle));
  util::OrderedJson paths = util::OrderedJson::array();
  for (const auto& p : platform::dialogs()->pick_files(title)) paths.push_back(util::utf8_lossy(p));
  return paths;
}

platform::BridgeResult body_pick_download_directory(Call&) {
  auto folder = transfer::pick_folder();
  if (!folder) return nullptr;
  return *folder;
}

platform::BridgeResult body_get_default_downloads_dir(Call&) {
  return util::utf8_lossy(transfer::get_default_downloads_dir().string());
}

platform::BridgeResult body_save_transfer_file(Call& c) {
  auto rt = c.service<runtime::Runtime>();
  auto endpoint = c.service<transfer::TransferEndpointService>();
  if (!rt) return std::unexpected(std::string("ERR_TRANSFER_SERVICE_NOT_READY"));
  auto transport = c.service<transport::TransportService>();
  transfer::SaveDeps deps;
  deps.cache = c.service<transfer::TransferCacheService>();
  deps.endpoint = *endpoint;
  deps.runtime = rt.get();
  deps.events = &c.app;
  deps.peer_ip = [transport](const std::string& key) { return transport->get_peer_ip(key); };
  // Dialogs belong to the main thread; this body runs on a pool thread and waits for it.
  platform::AppHandle* app = &c.app;
  deps.save_dialog = [app](const std::string& name) -> std::optional<std::filesystem::path> {
    auto [tx, rx] = runtime::oneshot<std::optional<std::string>>();
    auto answer =
        std::make_shared<runtime::OneshotSender<std::optional<std::string>>>(std::move(tx));
    app->run_on_main([answer, name] { answer->send(transfer::save_file_dialog(name)); });
    auto chosen = rx.receive_blocking();
    if (!chosen || !*chosen) return std::nullopt;
    return std::filesystem::path(**chosen);
  };
  deps.default_dir = transfer::get_default_downloads_dir;
  transfer::SaveRequest request{c.args.text("fileId").value(),
                                c.args.optional_text("targetDir").value(),
                                c.args.flag("askLocation").value()};
  auto saved = transfer::save_transfer_file(request, deps);
  if (!saved) return std::unexpected(saved.error());
  return *saved;
}

platform::BridgeResult body_cancel_transfer_download(Call& c) {
  auto rt = c.service<runtime::Runtime>();
  if (!rt) return false;
  auto endpoint = c.service<transfer::TransferEndpointService>();
  return rt->spawn_joinable(endpoint->cancel_download(c.args.text("fileId").value())).wait();
}

platform::BridgeResult body_get_clipboard_sync(Call&) {
  return clipboard::clipboard_sync_enabled();
}

platform::BridgeResult body_set_clipboard_sync(Call& c) {
  if (auto r = clipboard::set_clipboard_sync(c.args.flag("enabled").value()); !r) {
    return std::unexpected(r.error());
  }
  return nullptr;
}

}  // namespace commands
