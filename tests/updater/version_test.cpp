/*
 * Tests release-version parsing and ordering, and manifest parsing with its error messages. A
 * parameterized suite checks each ordered pair in both directions, so compare_versions must be
 * antisymmetric for them; the other tests cover equality, refused version texts and manifest
 * documents.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "shell/updater/manifest.hpp"
#include "shell/updater/version.hpp"

namespace {

// A pair whose first version must rank strictly below the second.
struct Ordered {
  const char* lower;
  const char* higher;
};

class VersionOrder : public ::testing::TestWithParam<Ordered> {};

// Checks both directions so that a comparison which returns a constant sign cannot pass.
TEST_P(VersionOrder, LowerRanksBelowHigherBothWays) {
  auto a = updater::parse_release_version(GetParam().lower);
  auto b = updater::parse_release_version(GetParam().higher);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_LT(updater::compare_versions(*a, *b), 0);
  EXPECT_GT(updater::compare_versions(*b, *a), 0);
}

// The precedence list of semantic versioning, then the cases around the running "1.1.0-rc.14".
INSTANTIATE_TEST_SUITE_P(
    Precedence, VersionOrder,
    ::testing::Values(Ordered{"1.0.0-alpha", "1.0.0-alpha.1"}, Ordered{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                      Ordered{"1.0.0-alpha.beta", "1.0.0-beta"}, Ordered{"1.0.0-beta", "1.0.0-beta.2"},
                      Ordered{"1.0.0-beta.2", "1.0.0-beta.11"}, Ordered{"1.0.0-beta.11", "1.0.0-rc.1"},
                      Ordered{"1.0.0-rc.1", "1.0.0"}, Ordered{"1.1.0-rc.9", "1.1.0-rc.14"},
                      Ordered{"1.1.0-rc.14", "1.1.0-rc.15"}, Ordered{"1.1.0-rc.14", "1.1.0"},
                      Ordered{"1.0.9", "1.1.0-rc.14"}, Ordered{"1.1.0-rc.14", "1.1.1-alpha"},
                      Ordered{"1.9.0", "1.10.0"}, Ordered{"9.0.0", "10.0.0"},
                      Ordered{"1.1.0-rc.99999999999999999999", "1.1.0-rc.100000000000000000000"}),
    [](const ::testing::TestParamInfo<Ordered>& p) {
      // Test names may contain only letters, digits and underscores, so dots, hyphens and plus
      // signs become underscores.
      std::string name = std::string(p.param.lower) + "_below_" + p.param.higher;
      for (auto& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
      }
      return name;
    });

TEST(VersionCompare, EqualVersionsAndBuildMetadataCompareEqual) {
  // A leading "v" and build metadata after "+" are accepted but do not change the rank.
  for (auto [a, b] : {std::pair{"1.1.0-rc.14", "1.1.0-rc.14"}, std::pair{"1.1.0-rc.14+build.7", "1.1.0-rc.14"},
                      std::pair{"v1.2.3", "1.2.3"}, std::pair{"1.2.3+001.exp-sha.5114f85", "1.2.3"}}) {
    auto x = updater::parse_release_version(a);
    auto y = updater::parse_release_version(b);
    ASSERT_TRUE(x && y) << a << " " << b;
    EXPECT_EQ(updater::compare_versions(*x, *y), 0) << a << " vs " << b;
  }
}

TEST(VersionCompare, MalformedReleaseVersionsAreRefused) {
  // Covers missing or extra numeric parts, leading zeros, empty or invalid identifiers,
  // surrounding or embedded spaces, a second "+", and markup characters.
  for (const char* text :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-rc..1", "1.2.3-rc.01", "1.2.3-rc_1", "one.two.three",
        "1.2.3 ", "-1.2.3", "1.2.3+", "1.2.3+a..b", "1.2.3+a+b", "1.2.3+ Call support now", "1.2.3-rc.1+<b>"}) {
    EXPECT_FALSE(updater::parse_release_version(text)) << '"' << text << '"';
  }
}

TEST(Manifest, ParsesTheDocumentedForm) {
  // The unknown "future" key is ignored, and the numeric parts of the version are parsed as well
  // as kept as text.
  auto m = updater::parse_manifest(R"({
    "version": "1.2.0", "notes": "Faster scans.", "pub_date": "2026-12-01T09:00:00Z", "future": [1],
    "platforms": {"linux-x86_64": {"url": "https://downloads.example/q", "signature": "c2ln"},
                  "darwin-aarch64": {"url": "https://downloads.example/q.app.tar.gz", "signature": "c2lnMg=="}}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "1.2.0");
  EXPECT_EQ(m->semver.minor, 2u);
  EXPECT_EQ(m->notes, "Faster scans.");
  EXPECT_EQ(m->pub_date, "2026-12-01T09:00:00Z");
  ASSERT_EQ(m->platforms.size(), 2u);
  EXPECT_EQ(m->platforms.at("linux-x86_64").url, "https://downloads.example/q");
  EXPECT_EQ(m->platforms.at("linux-x86_64").signature, "c2ln");
}

TEST(Manifest, MalformedManifestsAreRefusedWithAReason) {
  struct Case {
    const char* json;
    const char* reason;
  };
  // Each case fails one required field or type; the reason must name the specific fault, and an
  // optional "notes" of the wrong type is refused too.
  for (const auto& c : std::initializer_list<Case>{
           {"", "not valid JSON"},
           {"[]", "not a JSON object"},
           {R"({"platforms": {}})", "has no \"version\""},
           {R"({"version": 12, "platforms": {}})", "is not a text"},
           {R"({"version": "soon", "platforms": {}})", "invalid release version"},
           {R"({"version": "1.2.0"})", "\"platforms\" is missing"},
           {R"({"version": "1.2.0", "platforms": {"linux-x86_64": "https://x"}})", "is not an object"},
           {R"({"version": "1.2.0", "platforms": {"linux-x86_64": {"url": "https://x"}}})", "has no \"signature\""},
           {R"({"version": "1.2.0", "platforms": {"linux-x86_64": {"signature": "s"}}})", "has no \"url\""},
           {R"({"version": "1.2.0", "notes": 5, "platforms": {}})", "\"notes\""},
       }) {
    auto m = updater::parse_manifest(c.json);
    ASSERT_FALSE(m) << c.json;
    EXPECT_NE(m.error().find(c.reason), std::string::npos) << c.json << " -> " << m.error();
  }
}

}  // namespace
