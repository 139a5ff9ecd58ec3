#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "scan/manifest.hpp"

// The walk beneath one listed folder: links are never followed, and each folder is opened relative
// to the folder that listed it, so that a folder swapped for a link during the walk is never
// entered. Runs on the calling thread; the parallel walk starts threads of its own and joins them
// before it answers.
namespace scan {

// What a walk does with what it finds.
class FolderVisitor {
 public:
  virtual ~FolderVisitor() = default;
  // A regular file; true stops the walk (its outcome is then TooLarge).
  virtual bool file(const std::string& path, std::string_view name, const struct stat& st) = 0;
  // A folder below, already open as `fd` (taken over), `depth` levels below the root.
  virtual Result<WalkOutcome> folder(int fd, std::string path, std::size_t depth) = 0;
  // Whether a folder of this name is walked at all; one passed over is never opened.
  virtual bool enters(std::string_view name) const = 0;
};

// Whether a walk under the rule `folders` enters a folder of this name.
bool folder_entered(Folders folders, std::string_view name);

// Walks the open folder `dir_fd` (taken over), `depth` levels below its root, in the file system's
// order: files go to the visitor, and so do the folders above `max_depth`. The error is the full
// message text.
Result<WalkOutcome> walk_folder(int dir_fd, const std::string& folder, std::size_t depth, std::size_t max_depth,
                                FolderVisitor& visit);

// The files below the open root folder `root_fd` (taken over) of root `root`, found by `threads`
// threads at once (the calling thread among them), in no particular order. Null when the walk was
// not complete (a failure, or more than `room` files): the caller then walks the root again on one
// thread, which meets the failure or the cap in the order the listing has always met them.
std::optional<std::vector<ManifestEntry>> walk_root_in_parallel(std::size_t root, int root_fd,
                                                                const std::string& root_path, std::size_t max_depth,
                                                                Folders folders, std::optional<std::size_t> room,
                                                                unsigned threads);

}  // namespace scan
