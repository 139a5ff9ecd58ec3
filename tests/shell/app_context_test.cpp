/*
 * Tests build_app_context on the shipped context/context.json and context/settings.json read from
 * the source tree, and tests the capability checks, content policy and version parsing that rest
 * on its result. The expected values restate the shipped files, so editing those files means
 * editing these tests.
 */
#include "shell/core/app_context.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell/core/csp.hpp"

namespace {
// Opens a path under QUILLORA_SOURCE_DIR. A file that cannot be opened gives empty text rather
// than an exception.
std::string read(const char* rel) {
  std::ifstream in(std::string(QUILLORA_SOURCE_DIR) + "/" + rel);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

TEST(AppContext, TheShippedContextDescribesTheProgram) {
  auto ctx = build_app_context(read("context/context.json"), read("context/settings.json"));
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->product_name, "quillora");
  EXPECT_EQ(ctx->version, "1.1.0-rc.14");
  EXPECT_EQ(ctx->semver.major, 1u);
  EXPECT_EQ(ctx->semver.pre, (std::vector<std::string>{"rc", "14"}));
  EXPECT_EQ(ctx->window.label, "main");
  EXPECT_EQ(ctx->window.width, 1200);
  EXPECT_EQ(ctx->window.min_height, 600);
  EXPECT_FALSE(ctx->window.visible);
  EXPECT_FALSE(ctx->window.devtools);
  EXPECT_EQ(ctx->capability, "main-capability");
  EXPECT_EQ(ctx->updater_endpoints.size(), 2u);
  EXPECT_EQ(ctx->updater_pubkey.size(), 152u);
  EXPECT_EQ(ctx->asset_scope, (std::vector<std::string>{"$APPDATA/reports/**"}));
  EXPECT_EQ(ctx->fs_allow, (std::vector<std::string>{"$APPDATA", "$APPDATA/**"}));
  // The shipped bundle sets no legal notice and no publisher.
  EXPECT_EQ(ctx->bundle_copyright, "");
  EXPECT_EQ(ctx->bundle_publisher, "");

  // Grants apply per window label: plugin commands granted to main are refused for other, window
  // commands are split by name, and the plain get_debug_settings is not granted through the
  // capability.
  EXPECT_TRUE(capability_allows(*ctx, "main", "plugin:fs|read_file"));
  EXPECT_TRUE(capability_allows(*ctx, "main", "plugin:sql|select"));
  EXPECT_TRUE(capability_allows(*ctx, "main", "plugin:window|is_visible"));
  EXPECT_FALSE(capability_allows(*ctx, "main", "plugin:window|set_title"));
  EXPECT_FALSE(capability_allows(*ctx, "main", "plugin:shell|execute"));
  EXPECT_FALSE(capability_allows(*ctx, "other", "plugin:fs|read_file"));
  EXPECT_FALSE(capability_allows(*ctx, "main", "get_debug_settings"));
}

TEST(AppContext, PolicyAddsHashesAndNonceToScriptSrcOnly) {
  auto ctx = build_app_context(read("context/context.json"), read("context/settings.json"));
  ASSERT_TRUE(ctx);
  auto hash = csp::script_hash_source("console.log(1)");
  EXPECT_EQ(hash.size(), 53u);
  // Only script-src is expected to carry the hash and the nonce abc; style-src keeps only self and
  // unsafe-inline, and connect-src ends with the context's web service origin.
  auto policy = csp::build_policy(*ctx, {hash}, {}, "abc");
  EXPECT_NE(policy.find("script-src 'self' 'wasm-unsafe-eval' 'unsafe-eval' " + hash + " 'nonce-abc'"),
            std::string::npos)
      << policy;
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos) << policy;
  EXPECT_NE(policy.find("connect-src 'self' ipc: http://ipc.localhost " + ctx->web_service_origin), std::string::npos);
  // Two calls must give different nonces.
  EXPECT_NE(csp::make_nonce(), csp::make_nonce());
}

TEST(AppContext, BrokenContextsAreRefused) {
  auto settings = read("context/settings.json");
  // Malformed JSON, an object missing the required fields, and settings that are an array instead
  // of an object are each refused.
  EXPECT_FALSE(build_app_context("{", settings));
  EXPECT_FALSE(build_app_context("{}", settings));
  EXPECT_FALSE(build_app_context(read("context/context.json"), "[]"));
}

TEST(SemVer, ParsesReleasesAndPreReleases) {
  auto v = parse_semver("1.1.0-rc.14");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->pre.size(), 2u);
  EXPECT_TRUE(parse_semver("2.0.0+build.5"));
  // Refused forms: two or four numeric parts, a leading zero, a non-numeric part, an empty
  // pre-release, an empty pre-release identifier, and empty text.
  for (const char* bad : {"1.1", "1.1.0.0", "01.1.0", "1.x.0", "1.0.0-", "1.0.0-rc..1", ""}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(AppContext, TheBundlesNoticeAndPublisherAreRead) {
  auto context = read("context/context.json");
  // Each ASSERT_NE fails the test if the shipped file no longer spells the field as null, so the
  // test never passes on unchanged text.
  auto at = context.find("\"publisher\": null");
  ASSERT_NE(at, std::string::npos);
  context.replace(at, std::string("\"publisher\": null").size(), "\"publisher\": \"The Makers\"");
  at = context.find("\"copyright\": null");
  ASSERT_NE(at, std::string::npos);
  context.replace(at, std::string("\"copyright\": null").size(), "\"copyright\": \"Copyright 2026 The Makers\"");
  auto ctx = build_app_context(context, read("context/settings.json"));
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->bundle_copyright, "Copyright 2026 The Makers");
  EXPECT_EQ(ctx->bundle_publisher, "The Makers");
}
