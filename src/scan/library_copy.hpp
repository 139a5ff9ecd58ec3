#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "common/owned_fd.hpp"
#include "common/result.hpp"
#include "path_util/allowed_paths.hpp"
#include "path_util/beneath.hpp"

// The import's copy of one file into the managed library, done by the backend so that the bytes
// never cross to the page: any size is copied at the speed of the disk, and a file already at its
// destination is never touched.
namespace scan {

struct LibraryCopyResult {
  bool copied = false;                      // false: the destination was there already and was left as it is
  std::uint64_t size = 0;                   // the destination's size after the call
  std::optional<std::int64_t> modified_ms;  // and its modification time
  // Only when not copied: whether the file there holds the same bytes as the source. A file of the
  // same size is not the same file (two instances whose UIDs are cut or sanitised to one name).
  bool identical = false;
};

// Where a copy's bytes wait until they are whole. Unnamed: a file without a name in the
// destination's folder, linked to the destination when whole; nothing is ever left behind, even
// by a program killed midway. Used where the file system and kernel have such files; elsewhere,
// and when asked for, Named: a temporary sibling ".<name>.tmp-<pid>-<ms>" moved to the
// destination. Either way the destination is taken only while nothing is there.
enum class CopyStaging { Unnamed, Named };

// Copies `source` (a file inside the allowed folders) to `destination`, which must lie below the
// managed library folder of the data directory. Missing folders on the way are created; no link
// is followed on the destination side. The bytes are staged and put at the destination only if
// nothing is there by then, so a failed copy leaves nothing half-written and an existing file
// (even one that appears during the copy) is reported, never replaced. Runs on a blocking
// worker. The error is the full message text.
Result<LibraryCopyResult> copy_into_library(const std::string& source, const std::string& destination,
                                            const AllowedPaths& allowed, const AppHandle& app,
                                            CopyStaging staging = CopyStaging::Unnamed);

// The source of a copy at `canonical`, a path already resolved and found inside the allowed folders,
// opened for reading beneath the allowed root that covers it with no link anywhere on the way: a
// folder or the file swapped for a link since the path was resolved (or since a batch resolved its
// folder) makes the open fail instead of carrying the copy to a file outside the root. The error
// is the full message text.
Result<OwnedFd> open_copy_source(const std::filesystem::path& canonical, const AllowedPaths& allowed);

struct LibraryCopyRequest {
  std::string source;
  std::string destination;
};

// Most files in one call, and most copies of one call at the same time: an import sends its files
// in batches so that it pays one round trip to the page per batch, not per file, and the disk sees
// a few copies at once, each into a folder of its own.
inline constexpr std::size_t kLibraryCopyBatchMax = 1024;
inline constexpr std::size_t kLibraryCopyParallel = 4;

// The result of a file that a cancelled batch never started.
inline constexpr const char* kCopyAbortedText = "import-copy: not copied: the import was aborted";

// Copies each file as copy_into_library does, with the same checks for each, and answers one
// result per request in the order given: a failure of one file is that file's result only. Each
// copying thread asks `stop` (when given) before it starts a file; once it answers true, the files
// not yet started answer kCopyAbortedText and nothing more is copied. `stop` is called from every
// copying thread. `after_first` (when given) is called by each copying thread that has a second
// file, once, between its first file and the `stop` before its second.
std::vector<Result<LibraryCopyResult>> copy_batch_into_library(const std::vector<LibraryCopyRequest>& requests,
                                                               const AllowedPaths& allowed, const AppHandle& app,
                                                               CopyStaging staging = CopyStaging::Unnamed,
                                                               const std::function<bool()>& stop = {},
                                                               const std::function<void()>& after_first = {});

}  // namespace scan
