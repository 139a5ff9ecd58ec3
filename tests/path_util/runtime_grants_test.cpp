/*
 * Checks the grants that widen access at run time. A recursive grant covers a path and everything
 * below it, and a non-recursive one covers a granted file or the direct children of a granted
 * folder. Grants come back from a save as the same bytes, and a grant file that fails to parse, is
 * too large or nests too deep loads as no grants.
 */
#include "path_util/runtime_grants.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/temp_dir.hpp"

// Matching is by whole components: /data/pickedx and dropped.dcm.bak only share a prefix. /data, a
// parent of grants, is not covered.
TEST(RuntimeGrants, RecursiveFolderFileAndDirectChildGrants) {
  RuntimeGrants grants;
  grants.add("/data/picked", true);
  grants.add("/data/dropped.dcm", false);
  grants.add("/data/flat", false);

  EXPECT_TRUE(grants.covers("/data/picked"));
  EXPECT_TRUE(grants.covers("/data/picked/a/b.dcm"));
  EXPECT_FALSE(grants.covers("/data/pickedx/b.dcm"));
  EXPECT_TRUE(grants.covers("/data/dropped.dcm"));
  EXPECT_FALSE(grants.covers("/data/dropped.dcm.bak"));
  EXPECT_TRUE(grants.covers("/data/flat/one.dcm"));
  EXPECT_FALSE(grants.covers("/data/flat/sub/one.dcm"));
  EXPECT_FALSE(grants.covers("/data"));
}

// '*' is an ordinary character in a grant and is matched as it stands, not as a wildcard.
TEST(RuntimeGrants, PatternCharactersAreLiteral) {
  RuntimeGrants grants;
  grants.add("/data/*", true);
  EXPECT_TRUE(grants.covers("/data/*/x"));
  EXPECT_FALSE(grants.covers("/data/other/x"));
}

TEST(RuntimeGrants, SavedGrantsComeBackAndDamagedFilesAreRefused) {
  TempDir tmp;
  // The state folder does not exist yet, so save must create it.
  auto file = tmp.path() / "state/grants.json";
  {
    RuntimeGrants grants;
    grants.add("/data/picked", true);
    grants.add("/data/one.dcm", false);
    ASSERT_TRUE(grants.save(file));
  }
  RuntimeGrants restored;
  ASSERT_TRUE(restored.load(file));
  EXPECT_TRUE(restored.covers("/data/picked/x.dcm"));
  EXPECT_TRUE(restored.covers("/data/one.dcm"));
  EXPECT_EQ(restored.grants().size(), 2u);

  std::ofstream(file) << "{not json";
  RuntimeGrants damaged;
  EXPECT_FALSE(damaged.load(file));
  EXPECT_TRUE(damaged.grants().empty());

  RuntimeGrants missing;
  // A grant file that does not exist is not an error; it loads as no grants.
  EXPECT_TRUE(missing.load(tmp.path() / "none.json"));

  // Past its bounds a grant file is damaged too, even a well-formed one.
  std::string valid = R"({"version":1,"grants":[{"path":"/data/picked","recursive":true}]})";
  // The padding makes the file exactly kMaxGrantFileBytes + 1 bytes long: valid.size() plus the
  // rest up to one past the limit.
  std::ofstream(file, std::ios::trunc) << valid
                                       << std::string(RuntimeGrants::kMaxGrantFileBytes + 1 - valid.size(), ' ');
  RuntimeGrants oversized;
  EXPECT_FALSE(oversized.load(file));
  EXPECT_TRUE(oversized.grants().empty());
  // 300 nested arrays in an unused field get the file refused, even though its grants list is well
  // formed.
  std::ofstream(file, std::ios::trunc) << R"({"version":1,"x":)" << std::string(300, '[') << std::string(300, ']')
                                       << R"(,"grants":[{"path":"/data/picked","recursive":true}]})";
  RuntimeGrants deep;
  EXPECT_FALSE(deep.load(file));
}

// A folder whose name is not UTF-8 (bytes of an old Latin-1 archive) is granted, saved and restored
// as those same bytes; saving it must not fail or stop the program.
TEST(RuntimeGrants, NamesThatAreNotUtf8AreSavedAsTheirBytes) {
  TempDir tmp;
  auto file = tmp.path() / "grants.json";
  const std::string latin1 = "/data/caf\xe9 scans";
  {
    RuntimeGrants grants;
    grants.add(latin1, true);
    grants.add("/data/plain", true);
    auto saved = grants.save(file);
    ASSERT_TRUE(saved) << saved.error();
  }
  RuntimeGrants restored;
  ASSERT_TRUE(restored.load(file));
  EXPECT_TRUE(restored.covers(latin1 + "/1.dcm"));
  // The same name in UTF-8 is a different byte string and must not match, so the grant is kept as
  // its bytes, not re-encoded.
  EXPECT_FALSE(restored.covers("/data/caf\xc3\xa9 scans/1.dcm"));
  EXPECT_TRUE(restored.covers("/data/plain/1.dcm"));
  EXPECT_EQ(restored.grants().size(), 2u);
}
