/*
 * Checks the path helpers that turn a path from the page into a canonical path inside the allowed
 * roots. Refusals carry the caller's label and only the last path segment. Scope is judged on the
 * canonical path, so links are followed before the comparison, and a root matches whole components
 * only.
 */
#include "path_util/path_util.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;

// Both '/' and '\\' count as separators in every input, and a trailing separator leaves an empty
// segment.
TEST(PathUtil, ShownSegmentCutsAtTheLastSeparatorOfEitherKind) {
  EXPECT_EQ(path_util::shown_segment("/a/b/c.dcm"), "c.dcm");
  EXPECT_EQ(path_util::shown_segment("C:\\x\\y.dcm"), "y.dcm");
  EXPECT_EQ(path_util::shown_segment("a/b\\c"), "c");
  EXPECT_EQ(path_util::shown_segment("plain"), "plain");
  EXPECT_EQ(path_util::shown_segment("/Users/u/scans/"), "");
}

// A leading '~' is not expanded, and a drive-letter path is not absolute here, so both are refused
// as relative. The last path ends in '/', so its shown segment is empty and nothing follows
// "access".
TEST(PathUtil, RefusalsNameTheLabelAndOnlyTheShownSegment) {
  EXPECT_EQ(path_util::resolve_canonical_path("", "decode").error(), "decode: path is empty");
  EXPECT_EQ(path_util::resolve_canonical_path("studies/a.dcm", "decode").error(),
            "decode: path must be absolute: a.dcm");
  EXPECT_EQ(path_util::resolve_canonical_path("~/a.dcm", "reveal").error(), "reveal: path must be absolute: a.dcm");
  EXPECT_EQ(path_util::resolve_canonical_path("C:\\x\\y.dcm", "scan-header").error(),
            "scan-header: path must be absolute: y.dcm");
  EXPECT_EQ(path_util::resolve_canonical_path("/no/such/scans/", "decode").error(),
            "decode: failed to access : No such file or directory (os error 2)");
}

// lib and library share a name prefix, so the check must compare whole components. The two links
// show that scope is judged on where a link points, not where it sits. Adding the same root twice
// keeps one.
TEST(PathUtil, ScopeFollowsLinksAndComparesWholeComponents) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "lib/s");
  fs::create_directories(tmp.path() / "library");
  fs::create_directories(tmp.path() / "outside");
  std::ofstream(tmp.path() / "lib/s/1.dcm") << "x";
  std::ofstream(tmp.path() / "library/1.dcm") << "x";
  std::ofstream(tmp.path() / "outside/secret.dcm") << "x";
  fs::create_symlink(tmp.path() / "outside/secret.dcm", tmp.path() / "lib/link.dcm");
  fs::create_symlink(tmp.path() / "lib/s/1.dcm", tmp.path() / "outside/in.dcm");

  AllowedPaths allowed;
  auto root = fs::canonical(tmp.path() / "lib");
  allowed.add_root(root);
  allowed.add_root(root);
  EXPECT_EQ(allowed.roots().size(), 1u);

  EXPECT_TRUE(allowed.is_within_scope(root));
  EXPECT_TRUE(allowed.is_within_scope(root / "s/1.dcm"));
  EXPECT_FALSE(allowed.is_within_scope(fs::canonical(tmp.path() / "library/1.dcm")));
  EXPECT_FALSE(allowed.is_within_scope(root.parent_path()));

  auto inside = path_util::resolve_within_scope((tmp.path() / "lib/s/../s/1.dcm").string(), "decode", allowed);
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(*inside, root / "s/1.dcm");

  auto link_out = path_util::resolve_within_scope((tmp.path() / "lib/link.dcm").string(), "decode", allowed);
  ASSERT_FALSE(link_out);
  EXPECT_EQ(link_out.error(), "decode: path is outside allowed scope: link.dcm");

  auto link_in = path_util::resolve_within_scope((tmp.path() / "outside/in.dcm").string(), "decode", allowed);
  ASSERT_TRUE(link_in) << link_in.error();
  EXPECT_EQ(*link_in, root / "s/1.dcm");
}

// A root that is a file admits that file alone, not its siblings.
TEST(PathUtil, AFileRootAdmitsExactlyThatFile) {
  TempDir tmp;
  std::ofstream(tmp.path() / "a.dcm") << "x";
  std::ofstream(tmp.path() / "b.dcm") << "x";
  AllowedPaths allowed;
  allowed.add_roots({fs::canonical(tmp.path() / "a.dcm")});
  EXPECT_TRUE(path_util::resolve_within_scope((tmp.path() / "a.dcm").string(), "decode", allowed));
  EXPECT_FALSE(path_util::resolve_within_scope((tmp.path() / "b.dcm").string(), "decode", allowed));
}
