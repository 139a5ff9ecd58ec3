#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "path_util/runtime_grants.hpp"

// The file-system scope of the page: the application data directory and everything below it (the
// capability's fixed grant) together with the run-time grants of picked and dropped paths. Every
// path is made canonical first: an existing path with its links resolved, a path that does not
// exist yet as its nearest existing parent made canonical plus the missing components (which may
// not be "." or ".."). Then the canonical form must lie inside the scope. Blocks on the disk; a
// worker builds and uses it, reading the grants (which lock).
class FsScope {
 public:
  // A checked path and the root folder (or single granted file) that covers it, which is where
  // the path is opened from.
  struct Scoped {
    std::filesystem::path root;
    std::filesystem::path path;
  };

  FsScope(std::filesystem::path app_data_dir, const RuntimeGrants& grants)
      : app_data_dir_(std::move(app_data_dir)), grants_(grants) {}

  // The canonical form of `path_text` inside the scope, or the refusal text.
  Result<std::filesystem::path> check(std::string_view path_text) const;

  // As check, for a path whose last component must not be followed when it is a link (remove,
  // rename): the parent is made canonical and the last component kept as it is.
  Result<std::filesystem::path> check_entry(std::string_view path_text) const;

  // As check and check_entry, with the covering root.
  Result<Scoped> check_scoped(std::string_view path_text) const;
  Result<Scoped> check_entry_scoped(std::string_view path_text) const;

  static Result<std::filesystem::path> make_canonical(std::string_view path_text);

 private:
  std::optional<std::filesystem::path> covering(const std::filesystem::path& canonical) const;

  std::filesystem::path app_data_dir_;
  const RuntimeGrants& grants_;
};
