#include "platform/shell/asset_table.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/shell/app_context.hpp"
#include "util/io.hpp"

namespace platform {
AssetTable shell_test_asset_table();
}

namespace {

using platform::AssetTable;

const std::filesystem::path kDist = MARLUNE_TEST_DIST;

/// The digest as the openssl command line prints it, to check against an independent tool.
std::string openssl_hash(const std::string& bytes) {
  auto tmp = std::filesystem::temp_directory_path() / "marlune_asset_hash_input";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << bytes;
  }
  std::string cmd = "openssl dgst -sha256 -binary '" + tmp.string() + "' | base64";
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (pipe && std::fgets(buf, sizeof buf, pipe)) out += buf;
  if (pipe) pclose(pipe);
  std::filesystem::remove(tmp);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return "'sha256-" + out + "'";
}

std::string file_text(const std::filesystem::path& p) { return util::read_file(p).value(); }

TEST(AssetTable, BuildsEveryFileWithHashesAnOutsideToolAgreesWith) {
  auto table = platform::build_asset_table(kDist, 5);
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->paths(),
            (std::vector<std::string>{"/assets/index-A-chunk1.js", "/assets/index-A7chunk2.js",
                                      "/assets/index-Bmain001.js", "/assets/index-Cstyle01.css",
                                      "/assets/marlune-icon-Dicon001.svg", "/guide/index.html",
                                      "/index.html"}));
  // Script hashes: every .js file, in path order ('-' sorts before '7' before 'B').
  ASSERT_EQ(table->global_script_hashes.size(), 3u);
  EXPECT_EQ(table->global_script_hashes[0],
            openssl_hash(file_text(kDist / "assets/index-A-chunk1.js")));
  EXPECT_EQ(table->global_script_hashes[1],
            openssl_hash(file_text(kDist / "assets/index-A7chunk2.js")));
  EXPECT_EQ(table->global_script_hashes[2],
            openssl_hash(file_text(kDist / "assets/index-Bmain001.js")));
  for (const auto& hash : table->global_script_hashes) EXPECT_EQ(hash.size(), 53u);
  // The page's one non-empty inline script; the commented one and the empty one do not count.
  ASSERT_EQ(table->page_script_hashes.at("/index.html").size(), 1u);
  EXPECT_EQ(table->page_script_hashes.at("/index.html")[0],
            openssl_hash("document.documentElement.dataset.inline = \"ran\";"));
  EXPECT_TRUE(table->page_script_hashes.at("/guide/index.html").empty());
  // Stored compressed; non-HTML files come back byte for byte.
  for (const auto& path : {"/assets/index-Cstyle01.css", "/assets/marlune-icon-Dicon001.svg"}) {
    auto body = platform::brotli_decompress(*table->find(path));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, file_text(kDist / std::string(path).substr(1)));
  }
  // HTML pages carry the nonce placeholder on their style elements.
  auto page = platform::brotli_decompress(*table->find("/index.html")).value();
  EXPECT_NE(page.find("<style nonce=\"__MARLUNE_STYLE_NONCE__\">body"), std::string::npos);
}

TEST(AssetTable, GeneratedSourceEmbedsTheSameTable) {
  AssetTable built = platform::build_asset_table(kDist, 5).value();
  AssetTable embedded = platform::shell_test_asset_table();
  ASSERT_EQ(embedded.paths(), built.paths());
  for (const auto& path : built.paths())
    EXPECT_EQ(platform::brotli_decompress(*embedded.find(path)).value(),
              platform::brotli_decompress(*built.find(path)).value())
        << path;
  EXPECT_EQ(embedded.global_script_hashes, built.global_script_hashes);
  EXPECT_EQ(embedded.page_script_hashes, built.page_script_hashes);
}

TEST(AssetTable, MissingFolderIsAnError) {
  auto table = platform::build_asset_table(kDist / "no-such-folder");
  ASSERT_FALSE(table);
  EXPECT_NE(table.error().find("not a directory"), std::string::npos);
}

TEST(AssetTable, InlineScriptScanner) {
  struct Case {
    const char* html;
    std::vector<std::string> scripts;
  };
  const Case cases[] = {
      {"<script>a()</script><script src=x.js></script>", {"a()"}},
      {"<SCRIPT type=\"module\">b()</Script>", {"b()"}},
      {"<!-- <script>c()</script> --><script>d()</script>", {"d()"}},
      {"<script data-x=\"a>b\">e()</script>", {"e()"}},
      {"<script></script>", {""}},
      {"<scripts>no</scripts><noscript>x</noscript>", {}},
      {"<script>if (a < b) f('</scr' + 'ipt>')</script>", {"if (a < b) f('</scr' + 'ipt>')"}},
      {"<script>unterminated", {"unterminated"}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::inline_scripts(c.html), c.scripts) << c.html;
}

TEST(AssetTable, StyleElementsGetTheNoncePlaceholder) {
  struct Case {
    const char* html;
    const char* marked;
  };
  const Case cases[] = {
      {"<style>a{}</style>", "<style nonce=\"__MARLUNE_STYLE_NONCE__\">a{}</style>"},
      {"<STYLE media=x>a{}</STYLE>",
       "<STYLE nonce=\"__MARLUNE_STYLE_NONCE__\" media=x>a{}</STYLE>"},
      {"<style nonce=\"abc\">a{}</style>", "<style nonce=\"abc\">a{}</style>"},
      {"<script>'<style>'</script>", "<script>'<style>'</script>"},
      {"<stylesheet>", "<stylesheet>"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::mark_style_elements(c.html), c.marked) << c.html;
}

TEST(AssetTable, BrotliRoundTripAndDamage) {
  std::string text(100000, 'x');
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  auto packed = platform::brotli_compress(text, 5).value();
  EXPECT_LT(packed.size(), text.size() / 4);
  EXPECT_EQ(platform::brotli_decompress(packed).value(), text);
  EXPECT_FALSE(platform::brotli_decompress(packed.substr(0, packed.size() / 2)));
  EXPECT_FALSE(platform::brotli_decompress("not brotli at all"));
  auto capped = platform::brotli_decompress(packed, 1000);
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().find("larger"), std::string::npos);
  EXPECT_EQ(platform::brotli_decompress(platform::brotli_compress("").value()).value(), "");
}

// --- serving rules ---

platform::AppContext fixture_context() {
  platform::AppContext ctx;
  ctx.config.content_security_policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: "
      "http://asset.localhost; connect-src ipc: http://ipc.localhost https://* "
      "http://localhost:* http://127.0.0.1:*";
  ctx.assets = platform::shell_test_asset_table();
  return ctx;
}

TEST(ServeAsset, RootUnknownAndEntryPathServeTheSamePage) {
  auto ctx = fixture_context();
  auto entry = platform::serve_asset(ctx, "/index.html", "N1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, "/index.html");
  EXPECT_EQ(entry->mime_type, "text/html; charset=utf-8");
  for (const char* path :
       {"/", "", "/settings/devices", "/index.html?x=1#top", "/assets/missing.js"}) {
    auto other = platform::serve_asset(ctx, path, "N1");
    ASSERT_TRUE(other) << path;
    EXPECT_EQ(other->path, "/index.html") << path;
    EXPECT_EQ(other->body, entry->body) << path;
  }
  // A folder with a page of its own serves that page.
  for (const char* path : {"/guide", "/guide/"})
    EXPECT_EQ(platform::serve_asset(ctx, path, "N1")->path, "/guide/index.html") << path;
  auto css = platform::serve_asset(ctx, "/assets/index-Cstyle01.css", "N1");
  EXPECT_EQ(css->mime_type, "text/css; charset=utf-8");
  EXPECT_FALSE(css->content_security_policy);
  EXPECT_EQ(platform::serve_asset(ctx, "/assets/index%2DBmain001.js", "N")->path,
            "/assets/index-Bmain001.js");
}

TEST(ServeAsset, HtmlCarriesThePolicyWithHashesAndAFreshNonce) {
  auto ctx = fixture_context();
  auto page = platform::serve_asset(ctx, "/", "bm9uY2U=");
  ASSERT_TRUE(page && page->content_security_policy);
  const auto& hashes = ctx.assets.global_script_hashes;
  std::string expected =
      "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-bm9uY2U='; img-src 'self' "
      "data: asset: http://asset.localhost; connect-src ipc: http://ipc.localhost https://* "
      "http://localhost:* http://127.0.0.1:*; script-src 'self' " +
      hashes[0] + " " + hashes[1] + " " + hashes[2] + " " +
      ctx.assets.page_script_hashes.at("/index.html")[0];
  EXPECT_EQ(*page->content_security_policy, expected);
  EXPECT_NE(page->body.find("<style nonce=\"bm9uY2U=\">"), std::string::npos);
  EXPECT_EQ(page->body.find("__MARLUNE_STYLE_NONCE__"), std::string::npos);
  // Each load draws its own nonce.
  auto a = platform::fresh_style_nonce(), b = platform::fresh_style_nonce();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 24u);
  EXPECT_NE(*a, *b);
}

TEST(ServeAsset, AClientThatTakesBrotliGetsTheStoredBytesExceptForPages) {
  auto ctx = fixture_context();
  for (const char* path : {"/assets/index-Bmain001.js", "/assets/index-Cstyle01.css"}) {
    auto plain = platform::serve_asset(ctx, path, "N1");
    auto packed = platform::serve_asset(ctx, path, "N1", true);
    ASSERT_TRUE(plain && packed) << path;
    EXPECT_FALSE(plain->content_encoding) << path;
    EXPECT_EQ(packed->content_encoding, "br") << path;
    EXPECT_EQ(packed->body, *ctx.assets.find(path)) << path;
    EXPECT_EQ(platform::brotli_decompress(packed->body).value(), plain->body) << path;
    EXPECT_EQ(packed->mime_type, plain->mime_type) << path;
  }
  // A page carries this load's nonce, so it is always written out afresh.
  auto page = platform::serve_asset(ctx, "/", "N1", true);
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->content_encoding);
  EXPECT_NE(page->body.find("<style nonce=\"N1\">"), std::string::npos);
  EXPECT_TRUE(page->content_security_policy);
}

TEST(ServeAsset, AcceptEncodingAdmitsBrotliByNameOrStarUnlessWeightedZero) {
  struct Case {
    const char* header;
    bool brotli;
  };
  const Case cases[] = {
      {"gzip, deflate, br, zstd", true},
      {"br", true},
      {"BR;q=0.5", true},
      {"gzip, br;q=0", false},
      {"br; q=0.000", false},
      {"*", true},
      {"*;q=0", false},
      {"*, br;q=0", false},  // the named coding decides over the star
      {"br;q=0, *", false},
      {"gzip, deflate", false},
      {"brotli, xbr", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::accepts_brotli(c.header), c.brotli) << c.header;
}

TEST(ServeAsset, NoEntryPageMeansNothingToServe) {
  platform::AppContext ctx;
  EXPECT_FALSE(platform::serve_asset(ctx, "/", "n"));
  ctx.assets.add("/index.html", "damaged");
  EXPECT_FALSE(platform::serve_asset(ctx, "/", "n"));
}

}  // namespace
