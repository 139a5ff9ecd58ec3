#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

// Any thread.
namespace decode {

// Where the decode cache lies: its folder, and its manifest (always "manifest.json" in the folder
// for the program; tests and benchmarks may put it elsewhere).
struct DecodeCachePaths {
  std::filesystem::path cache_dir;
  std::filesystem::path manifest_path;

  // ("<key>.raw", "<key>.json") in the cache directory.
  std::pair<std::filesystem::path, std::filesystem::path> entry_paths(std::string_view key) const {
    std::string k(key);
    return {cache_dir / (k + ".raw"), cache_dir / (k + ".json")};
  }
};

}  // namespace decode
