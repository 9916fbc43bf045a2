#include "appconfig/app_config.hpp"

#include <gtest/gtest.h>

#include <set>

namespace platform {
AssetTable shell_test_asset_table();
}

namespace {

const platform::AppContext& context() {
  static const platform::AppContext ctx =
      appconfig::build_app_context(platform::shell_test_asset_table());
  return ctx;
}

TEST(AppContext, IdentityVersionAndSettings) {
  const auto& ctx = context();
  EXPECT_EQ(ctx.package.name, "Marlune");
  EXPECT_EQ(ctx.package.version.major, 2u);
  EXPECT_EQ(ctx.package.version.minor, 10u);
  EXPECT_EQ(ctx.package.version.patch, 1u);
  EXPECT_EQ(ctx.package.version.text(), "2.10.1");
  EXPECT_EQ(ctx.package.description.size(), 45u);
  EXPECT_EQ(ctx.config.identifier, "com.radoviruvu.marlune");
  EXPECT_EQ(ctx.config.content_security_policy.size(), 191u);
  EXPECT_EQ(ctx.config.content_security_policy.find("script-src"), std::string::npos);
  const auto& updater = ctx.config.plugins.at("updater");
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  std::string endpoint = updater.at("endpoints")[0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/latest.json"));
  EXPECT_EQ(endpoint.find('?'), std::string::npos);
  EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
  // The default window icon: opaque but for the four corner pixels.
  const auto& icon = ctx.default_window_icon;
  ASSERT_EQ(icon.rgba.size(), 4096u);
  int transparent = 0;
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) transparent += icon.rgba[i] == 0;
  EXPECT_EQ(transparent, 4);
  EXPECT_EQ(icon.rgba[3], 0);
  EXPECT_EQ(icon.rgba[4 * 31 + 3], 0);
  EXPECT_EQ(icon.rgba[4 * 33 + 3], 255);
}

TEST(AppContext, CatalogueHasOneGroupPerPluginWithAllowAndDenyPerCommand) {
  const auto& catalogue = context().access.catalogue;
  std::vector<std::string> names;
  for (const auto& g : catalogue) names.push_back(g.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu",
                                      "core:path", "core:resources", "core:tray", "core:webview",
                                      "core:window", "process", "updater"}));
  const auto& core = catalogue[0];
  EXPECT_TRUE(core.permissions.empty());
  ASSERT_EQ(core.sets.size(), 1u);
  EXPECT_EQ(
      std::set<std::string>(core.sets[0].permissions.begin(), core.sets[0].permissions.end()),
      (std::set<std::string>{"core:path:default", "core:event:default", "core:window:default",
                             "core:webview:default", "core:app:default", "core:image:default",
                             "core:resources:default", "core:menu:default", "core:tray:default"}));
  for (const auto& g : catalogue) {
    if (g.name == "core") continue;
    ASSERT_EQ(g.sets.size(), 1u) << g.name;
    EXPECT_EQ(g.sets[0].identifier, "default");
    ASSERT_EQ(g.permissions.size() % 2, 0u);
    for (std::size_t i = 0; i < g.permissions.size(); i += 2) {
      const auto& allow = g.permissions[i];
      const auto& deny = g.permissions[i + 1];
      ASSERT_EQ(allow.allow.size(), 1u);
      std::string hyphens = allow.allow[0];
      std::replace(hyphens.begin(), hyphens.end(), '_', '-');
      EXPECT_EQ(allow.identifier, "allow-" + hyphens);
      EXPECT_EQ(deny.identifier, "deny-" + hyphens);
      EXPECT_EQ(deny.deny, allow.allow);
      EXPECT_TRUE(allow.deny.empty() && deny.allow.empty());
    }
  }
  const auto& process = catalogue[10];
  EXPECT_EQ(process.sets[0].permissions, (std::vector<std::string>{"allow-exit", "allow-restart"}));
  const auto& updater = catalogue[11];
  EXPECT_EQ(updater.sets[0].permissions,
            (std::vector<std::string>{"allow-check", "allow-download", "allow-download-and-install",
                                      "allow-install"}));
}

TEST(AppContext, GrantListHas98CallsForTheMainWindowOnly) {
  const auto& grants = context().access.grants;
  EXPECT_EQ(grants.size(), 98u);
  std::map<std::string, int> per_group;
  for (const auto& [id, grant] : grants) {
    ASSERT_EQ(id.rfind("plugin:", 0), 0u) << id;
    per_group[id.substr(7, id.find('|') - 7)]++;
    EXPECT_EQ(grant.windows, (std::vector<std::string>{"main"})) << id;
    EXPECT_TRUE(grant.webviews.empty());
    EXPECT_TRUE(grant.local_origin_only);
  }
  EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 8},
                                                   {"event", 4},
                                                   {"image", 5},
                                                   {"menu", 22},
                                                   {"path", 8},
                                                   {"process", 2},
                                                   {"resources", 1},
                                                   {"tray", 12},
                                                   {"updater", 4},
                                                   {"webview", 4},
                                                   {"window", 28}}));
}

TEST(AppContext, AccessChecks) {
  const auto& access = context().access;
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:app|version", "main", true, true},
      {"plugin:app|identifier", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:window|title", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|minimize", "main", true, false},
      {"plugin:updater|check", "main", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:process|restart", "settings", true, false},
      {"plugin:app|version", "main", false, false},
      {"plugin:App|version", "main", true, false},
      {"plugin:nope|x", "main", true, false},
  };
  for (const auto& c : cases) {
    auto refusal = access.check(c.command, c.window, c.local);
    EXPECT_EQ(!refusal, c.allowed) << c.command << " from " << c.window;
    if (refusal) {
      EXPECT_EQ(*refusal, std::string(c.command) + " not allowed by ACL");
    }
  }
}

TEST(AppContext, ServedPageCarriesThePolicyOfThisBuild) {
  auto page = platform::serve_asset(context(), "/", "Tk9OQ0U=");
  ASSERT_TRUE(page && page->content_security_policy);
  const std::string& csp = *page->content_security_policy;
  EXPECT_EQ(csp.rfind("default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-Tk9OQ0U='; "
                      "img-src 'self' data: asset: http://asset.localhost; connect-src ipc: "
                      "http://ipc.localhost https://* http://localhost:* http://127.0.0.1:*; "
                      "script-src 'self' 'sha256-",
                      0),
            0u)
      << csp;
  std::string scripts = "script-src 'self'";
  for (const auto& hash : context().assets.global_script_hashes) scripts += " " + hash;
  scripts += " " + context().assets.page_script_hashes.at("/index.html").at(0);
  EXPECT_TRUE(csp.ends_with(scripts)) << csp;
}

}  // namespace
