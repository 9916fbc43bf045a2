#include <fmt/format.h>

#include "platform/updater/updater.hpp"

namespace updater {

namespace {

constexpr std::string_view kProgressEvent = "marlune://updater-progress";

util::OrderedJson progress_json(const Progress& p) {
  switch (p.kind) {
    case Progress::Kind::started:
      return {{"event", "Started"}, {"contentLength", p.length}};
    case Progress::Kind::progress:
      return {{"event", "Progress"}, {"chunkLength", p.length}};
    case Progress::Kind::finished:
      break;
  }
  return {{"event", "Finished"}};
}

/// The version the page names, or the sentence it gets instead.
std::expected<std::string, std::string> requested_version(const platform::BridgeRequest& request) {
  auto it = request.args.find("version");
  if (it == request.args.end() || !it->is_string())
    return std::unexpected(std::string("The update request does not name a version"));
  return it->get<std::string>();
}

/// Replies are move-only; the updater's callbacks are copyable.
using SharedReply = std::shared_ptr<platform::BridgeReply>;

Updater::Done answer_null(SharedReply reply) {
  return [reply](std::expected<void, std::string> result) {
    if (result) {
      reply->resolve(nullptr);
    } else {
      reply->reject(result.error());
    }
  };
}

}  // namespace

std::unordered_map<std::string, platform::PluginCommand> plugin_commands(
    std::shared_ptr<Updater> updater) {
  std::unordered_map<std::string, platform::PluginCommand> commands;
  commands["plugin:updater|check"] = [updater](platform::AppHandle&, const platform::BridgeRequest&,
                                               platform::BridgeReply reply) {
    auto shared = std::make_shared<platform::BridgeReply>(std::move(reply));
    updater->check([shared](std::expected<std::optional<UpdateInfo>, std::string> result) {
      if (!result) return shared->reject(result.error());
      if (!*result) return shared->resolve(nullptr);
      const UpdateInfo& info = **result;
      util::OrderedJson date = nullptr;
      if (info.date) date = *info.date;
      shared->resolve({{"version", info.version},
                       {"currentVersion", info.current_version},
                       {"date", date},
                       {"notes", info.notes}});
    });
  };
  auto with_progress = [updater](bool install) -> platform::PluginCommand {
    return [updater, install](platform::AppHandle& app, const platform::BridgeRequest& request,
                              platform::BridgeReply reply) {
      auto version = requested_version(request);
      if (!version) return reply.reject(version.error());
      auto shared = std::make_shared<platform::BridgeReply>(std::move(reply));
      auto progress = [&app](const Progress& p) { app.emit(kProgressEvent, progress_json(p)); };
      if (install) {
        updater->download_and_install(*version, progress, answer_null(shared));
      } else {
        updater->download(*version, progress, answer_null(shared));
      }
    };
  };
  commands["plugin:updater|download"] = with_progress(false);
  commands["plugin:updater|download_and_install"] = with_progress(true);
  commands["plugin:updater|install"] = [updater](platform::AppHandle&,
                                                 const platform::BridgeRequest& request,
                                                 platform::BridgeReply reply) {
    auto version = requested_version(request);
    if (!version) return reply.reject(version.error());
    updater->install(*version,
                     answer_null(std::make_shared<platform::BridgeReply>(std::move(reply))));
  };
  return commands;
}

}  // namespace updater
