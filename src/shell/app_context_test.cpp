/*
 * Checks the built context as a whole: its identity, grants, policy, embedded assets and script
 * digests. The tests share one context, built when it is first asked for, and only read it, so
 * their order does not matter. The asset tests walk the real embedded table rather than a fixture,
 * so they fail when the web bundle is absent or its file naming changes.
 */
#include "shell/app_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace zorvex::shell {
namespace {

class AppContextTest : public ::testing::Test {
 protected:
  // The function-local static is built at the first call and kept for later ones, so the tests in
  // one process share a single build.
  static const AppContext& context() {
    static const AppContext built = build_application_context();
    return built;
  }
};

TEST_F(AppContextTest, IdentityAndTheSingleWindow) {
  EXPECT_EQ(context().package.product_name, "Zorvex");
  EXPECT_EQ(context().package.version, "0.1.33");
  EXPECT_EQ(context().package.identifier, "com.vyt.tv");
  EXPECT_EQ(context().window.label, "main");
  EXPECT_EQ(context().window.title, "Zorvex");
  EXPECT_EQ(context().window.width, 1280.0);
  EXPECT_EQ(context().window.height, 800.0);
  EXPECT_EQ(context().window.min_width, 360.0);
  EXPECT_EQ(context().window.min_height, 480.0);
}

TEST_F(AppContextTest, TheCapabilityGrantsNinetyFourCommandsToMainOnly) {
  // The number is the sum of the facility tables' sizes, so adding or removing a command there
  // changes it too.
  EXPECT_EQ(context().capability.size(), 94u);
  for (const char* used : {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten",
                           "plugin:dialog|save", "plugin:fs|write_text_file"}) {
    EXPECT_TRUE(context().allows("main", used)) << used;
    // The bridge gives pages without the token a label of this form; it holds no grant, so even a
    // listed command is refused.
    EXPECT_FALSE(context().allows("browser-1", used)) << used;
  }
  EXPECT_TRUE(context().allows("main", "plugin:window|is_fullscreen"));
  // The window, fs and dialog facilities do have grants, so these refusals show that a grant
  // covers a single command and not its whole facility.
  EXPECT_FALSE(context().allows("main", "plugin:window|set_position"));
  EXPECT_FALSE(context().allows("main", "plugin:fs|read_text_file"));
  EXPECT_FALSE(context().allows("main", "plugin:dialog|open"));
}

TEST_F(AppContextTest, ThePolicyNamesTheTransportAndNothingWider) {
  const std::string desktop = context().content_security_policy("");
  EXPECT_NE(desktop.find("connect-src 'self' https: http:;"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("script-src 'self';"), std::string::npos);
  EXPECT_EQ(desktop.find("ipc:"), std::string::npos);
  const std::string bridge = context().content_security_policy("ws://127.0.0.1:17863");
  EXPECT_NE(bridge.find("connect-src 'self' ws://127.0.0.1:17863 https: http:;"), std::string::npos)
      << bridge;
  EXPECT_EQ(bridge.find("ws:;"), std::string::npos);
}

TEST_F(AppContextTest, AssetsAreServedByExactPathWithTheirMediaType) {
  const auto index = context().find_asset("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->media_type, "text/html; charset=utf-8");
  EXPECT_NE(index->bytes.find("<div id=\"app\"></div>"), std::string::npos);
  EXPECT_EQ(context().find_asset("/")->bytes, index->bytes);

  std::size_t scripts = 0;
  for (const EmbeddedAsset& asset : context().assets) {
    const auto served = context().find_asset(asset.key);
    // The key comes from the table itself, so a failure here means that the entry could not be
    // decompressed to its recorded size.
    ASSERT_TRUE(served.has_value()) << asset.key;
    EXPECT_EQ(served->bytes.size(), asset.size) << asset.key;
    if (asset.key.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(served->media_type, "text/javascript; charset=utf-8");
      // The page refers to every script by its exact key.
    }
  }
  EXPECT_GE(scripts, 1u);
  // Keys are compared byte for byte: no case folding, no resolving of "..", no added or dropped
  // slash. Only "/" has a special meaning, so the empty path is not the start page.
  for (const char* missing : {"/index.htm", "/INDEX.HTML", "index.html", "/assets/", "",
                              "/assets/../index.html", "/index.html/"}) {
    EXPECT_FALSE(context().find_asset(missing).has_value()) << missing;
  }
}

TEST_F(AppContextTest, ParserWorkersAreEmbeddedScriptsThatTheBundleNames) {
  std::string bundle;
  for (const EmbeddedAsset& asset : context().assets) {
    if (asset.key.starts_with("/assets/index-") && asset.key.ends_with(".js")) {
      bundle = context().find_asset(asset.key)->bytes;
    }
  }
  ASSERT_FALSE(bundle.empty());
  for (const std::string_view prefix : {"/assets/parser-worker-", "/assets/paged-parser-worker-"}) {
    std::vector<std::string_view> keys;
    for (const EmbeddedAsset& asset : context().assets) {
      if (asset.key.starts_with(prefix) && asset.key.ends_with(".js")) keys.push_back(asset.key);
    }
    // keys.front() below needs a non-empty list, so a wrong count has to end the test here.
    ASSERT_EQ(keys.size(), 1u) << prefix;
    const auto served = context().find_asset(keys.front());
    ASSERT_TRUE(served.has_value()) << keys.front();
    EXPECT_EQ(served->media_type, "text/javascript; charset=utf-8");
    // The page starts the worker from its exact asset key on its own origin.
    EXPECT_NE(bundle.find(keys.front()), std::string::npos) << keys.front();
  }
}

TEST_F(AppContextTest, MediaTypesFollowTheExtension) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"/a.html", "text/html; charset=utf-8"},   {"/assets/a-1.js", "text/javascript; charset=utf-8"},
      {"/a.css", "text/css; charset=utf-8"},     {"/a.png", "image/png"},
      {"/a.jpg", "image/jpeg"},                  {"/a.svg", "image/svg+xml"},
      {"/a.ttf", "font/ttf"},                    {"/a.txt", "text/plain; charset=utf-8"},
      {"/a.bin", "application/octet-stream"},    {"/assets.d/noext", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(media_type_for(key), type) << key;
}

TEST_F(AppContextTest, ScriptDigestsAreQuotedSha256InBase64) {
  EXPECT_FALSE(context().script_digests.empty());
  for (const std::string& digest : context().script_digests) {
    // A SHA-256 digest has 32 bytes, which Base64 writes as 44 characters ending in one "=". With
    // the 8 characters of "'sha256-" before it and the closing quote after it, that makes 8 + 44 +
    // 1 = 53.
    EXPECT_EQ(digest.size(), 53u) << digest;
    EXPECT_TRUE(digest.starts_with("'sha256-") && digest.ends_with("='")) << digest;
  }
  EXPECT_TRUE(context().index_inline_script_digests.empty());
}

}  // namespace
}  // namespace zorvex::shell
