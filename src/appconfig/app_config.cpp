#include "appconfig/app_config.hpp"

#include <fmt/format.h>
#include <algorithm>

namespace appconfig {
namespace {

// The release manifest and the key that signs release packages are deployment settings. This
// key's secret half was never kept, so a build that keeps it installs no update at all.
constexpr std::string_view kUpdaterEndpoint =
    "https://releases.radoviruvu.invalid/marlune/latest.json";
constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUI0NDQ2NUQyMTVDRDM0RgpSV1JQMDF3aFhVWkVx"
    "MGEvdndMNHhrK3NzSWFPbHdTT3hVTEowZ1dKb0dGdVVBUWczWmNYZWdMQQo=";

/// One plugin group: every command it offers, and those its default set grants.
struct GroupCommands {
  const char* name;
  std::vector<const char*> granted;
  std::vector<const char*> more;  // offered, not granted by default
};

const std::vector<GroupCommands>& groups() {
  static const std::vector<GroupCommands> kGroups = {
      {"core:app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "shell_version", "supports_multiple_windows", "version"},
       {"app_hide", "app_show", "set_app_theme"}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {}},
      {"core:resources", {"close"}, {}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"},
       {}},
      {"core:webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"set_webview_focus", "set_webview_size", "webview_close"}},
      {"core:window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"},
       {"center", "close", "hide", "maximize", "minimize", "set_focus", "set_fullscreen",
        "set_position", "set_size", "set_title", "show", "unmaximize", "unminimize"}},
      {"process", {"exit", "restart"}, {}},
      {"updater", {"check", "download", "download_and_install", "install"}, {}},
  };
  return kGroups;
}

std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

}  // namespace

std::vector<platform::PermissionGroup> permission_catalogue() {
  std::vector<platform::PermissionGroup> out;
  platform::PermissionGroup core{"core", {}, {{"default", {}}}};
  for (const auto& g : groups()) {
    platform::PermissionGroup group{g.name, {}, {{"default", {}}}};
    std::vector<std::string> all(g.granted.begin(), g.granted.end());
    all.insert(all.end(), g.more.begin(), g.more.end());
    std::sort(all.begin(), all.end());
    for (const auto& command : all) {
      group.permissions.push_back({"allow-" + hyphenated(command), {command}, {}});
      group.permissions.push_back({"deny-" + hyphenated(command), {}, {command}});
    }
    for (const char* command : g.granted)
      group.sets[0].permissions.push_back("allow-" + hyphenated(command));
    std::string_view name = g.name;
    if (name.starts_with("core:"))
      core.sets[0].permissions.push_back(std::string(name) + ":default");
    out.push_back(std::move(group));
  }
  out.insert(out.begin(), std::move(core));
  return out;
}

std::map<std::string, platform::Grant, std::less<>> resolve_grants(
    const std::vector<platform::PermissionGroup>& catalogue) {
  auto find_group = [&](std::string_view name) -> const platform::PermissionGroup* {
    for (const auto& g : catalogue)
      if (g.name == name) return &g;
    return nullptr;
  };
  std::map<std::string, platform::Grant, std::less<>> grants;
  // A reference is "<group>:<permission or set>"; sets may name sets of other groups.
  std::function<void(std::string_view)> grant = [&](std::string_view reference) {
    auto colon = reference.rfind(':');
    const platform::PermissionGroup* group = find_group(reference.substr(0, colon));
    if (!group) return;
    std::string_view item = reference.substr(colon + 1);
    for (const auto& set : group->sets)
      if (set.identifier == item) {
        for (const auto& member : set.permissions)
          grant(member.find(':') != std::string::npos ? member : group->name + ":" + member);
        return;
      }
    std::string_view plugin = group->name;
    if (plugin.starts_with("core:")) plugin.remove_prefix(5);
    for (const auto& permission : group->permissions)
      if (permission.identifier == item)
        for (const auto& command : permission.allow)
          grants[fmt::format("plugin:{}|{}", plugin, command)] =
              platform::Grant{{std::string(kMainWindow)}, {}, true};
  };
  for (const char* capability : {"core:default", "process:default", "updater:default"})
    grant(capability);
  return grants;
}

platform::RgbaImage default_window_icon() {
  platform::RgbaImage icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)};
  for (std::uint32_t y = 0; y < 32; ++y)
    for (std::uint32_t x = 0; x < 32; ++x) {
      std::uint8_t* p = &icon.rgba[(y * 32 + x) * 4];
      bool corner = (x == 0 || x == 31) && (y == 0 || y == 31);
      p[0] = 0x00;
      p[1] = 0xf2;
      p[2] = 0xc3;
      p[3] = corner ? 0 : 255;
    }
  return icon;
}

platform::AppContext build_app_context(platform::AssetTable assets) {
  platform::AppContext ctx;
  auto& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.dev_url = "http://127.0.0.1:17823/";
  c.dist_dir = "../dist";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
             "icons/icon.ico"};
  c.minimum_system_version = "14.0";
  c.content_security_policy = std::string(kContentSecurityPolicy);
  c.plugins = {{"updater",
                {{"endpoints", util::OrderedJson::array({std::string(kUpdaterEndpoint)})},
                 {"pubkey", std::string(kUpdaterPublicKey)}}}};

  ctx.package.name = std::string(kProductName);
  // The version is a constant of this file and always parses.
  ctx.package.version =
      platform::parse_semantic_version(kVersion).value_or(platform::SemanticVersion{});
  ctx.package.authors = "Radoviruvu";
  ctx.package.description = "Marlune - Seamless Keyboard and Mouse Sharing";
  ctx.package.package_name = "marlune";

  ctx.default_window_icon = default_window_icon();
  ctx.assets = std::move(assets);
  ctx.access.catalogue = permission_catalogue();
  ctx.access.grants = resolve_grants(ctx.access.catalogue);
  return ctx;
}

}  // namespace appconfig
