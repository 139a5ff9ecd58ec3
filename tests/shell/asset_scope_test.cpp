/*
 * Builds a temporary app data tree holding a report under reports, a database beside reports, and
 * a symlink inside reports to a file outside the tree. asset_scope::resolve must then return only
 * the canonical path of a regular file under reports.
 */
#include "shell/core/asset_scope.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;

TEST(AssetScope, OnlyRegularFilesUnderReportsAreServed) {
  TempDir tmp;
  auto data = tmp.path() / "appdata";
  fs::create_directories(data / "reports/1.2.3");
  fs::create_directories(tmp.path() / "elsewhere");
  std::ofstream(data / "reports/1.2.3/report one.pdf") << "%PDF";
  std::ofstream(data / "viewer.db") << "db";
  std::ofstream(tmp.path() / "elsewhere/secret.pdf") << "x";
  fs::create_symlink(tmp.path() / "elsewhere/secret.pdf", data / "reports/1.2.3/link.pdf");

  // Percent-encodes the spaces and slashes of the whole absolute path behind one leading slash, so
  // resolve must decode %2F into separators.
  auto encoded = [](const fs::path& p) {
    std::string out;
    for (char c : p.string()) {
      if (c == ' ')
        out += "%20";
      else if (c == '/')
        out += "%2F";
      else
        out += c;
    }
    return "/" + out;
  };

  auto ok = asset_scope::resolve(encoded(data / "reports/1.2.3/report one.pdf"), data);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, fs::canonical(data / "reports/1.2.3/report one.pdf"));

  // Refused inputs: a file outside reports, a .. escape, the escaping symlink, two directories, a
  // path relative to data, a trailing %00, and broken escapes.
  for (const auto& refused : std::vector<std::string>{
           encoded(data / "viewer.db"),
           encoded(data / "reports/../viewer.db"),
           encoded(data / "reports/1.2.3/link.pdf"),
           encoded(data / "reports/1.2.3"),
           encoded(data / "reports"),
           "/reports%2F1.2.3%2Freport%20one.pdf",
           encoded(data / "reports/1.2.3/report one.pdf") + "%00",
           "/%2",
           "/%zz",
       }) {
    EXPECT_FALSE(asset_scope::resolve(refused, data)) << refused;
  }
}
