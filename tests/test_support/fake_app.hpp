#pragma once

#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "common/app_handle.hpp"
#include "path_util/allowed_paths.hpp"

// An application handle for tests: a data directory and home of the test's choosing, run-time
// grants a test can fill, and reveal requests recorded instead of carried out.
class FakeApp : public AppHandle {
 public:
  std::filesystem::path data_dir = "/nonexistent/appdata";
  std::filesystem::path home = "/nonexistent/home";
  std::set<std::filesystem::path> grants;  // recursive grants
  std::vector<std::pair<std::filesystem::path, bool>> revealed;

  Result<std::filesystem::path> app_data_dir() const override { return data_dir; }
  Result<std::filesystem::path> home_dir() const override { return home; }
  bool runtime_grants_cover(const std::filesystem::path& canonical) const override {
    for (const auto& g : grants) {
      if (is_component_prefix(g, canonical)) return true;
    }
    return false;
  }
  void reveal_in_file_manager(const std::filesystem::path& canonical, bool is_directory, RevealDone done) override {
    revealed.emplace_back(canonical, is_directory);
    done({});
  }
};
