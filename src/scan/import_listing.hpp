#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/app_handle.hpp"
#include "common/result.hpp"
#include "path_util/allowed_paths.hpp"

// An import's listing kept in the backend for the length of the import: the page names its files
// by their place in it, so the listing never crosses to the page as text (10,000 entries cost the
// page's thread over 100 ms to decode) and no path crosses back for a header read or a copy. Any
// thread.
namespace scan {

struct ImportListing {
  // Per file, in the listing's order (sorted by the bytes of the path): the path to open (its
  // bytes), the path as the page shows it (UTF-8, invalid bytes replaced), the listed size.
  std::vector<std::string> sources;
  std::vector<std::string> shown;
  std::vector<std::uint64_t> sizes;
};

// The outcome of listing an import's roots: the listing, or the cap that it passed.
struct ImportListingOutcome {
  std::shared_ptr<const ImportListing> listing;  // null when too large
  std::size_t cap = 0;
};

// Lists the roots as "read_import_manifest" does (each covered by the run-time grants, links never
// followed, down to `max_depth`, at most `cap` files) and adds them to `allowed` only after a
// complete listing. Runs on a blocking worker. The error is the full message text.
Result<ImportListingOutcome> list_import_roots(const std::vector<std::string>& roots, std::size_t max_depth,
                                               std::size_t cap, AllowedPaths& allowed, const AppHandle& app);

class ImportListings {
 public:
  // Keeps `listing` under `job`, replacing one of the same name. Past kKept listings the oldest is
  // let go, so a page that reloads during its imports cannot grow the set without bound.
  void keep(const std::string& job, std::shared_ptr<const ImportListing> listing);
  // The listing of `job`, or null when it was never kept or already let go.
  std::shared_ptr<const ImportListing> find(const std::string& job) const;
  void end(const std::string& job);

  static constexpr std::size_t kKept = 4;

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<std::string, std::shared_ptr<const ImportListing>>> kept_;
};

// The header probes of files [start, start + count) of the listing, or of the files at `entries`:
// the reply of read_scan_headers for their sources, followed per file by its place in the listing
// (u32), its listed size (f64), the byte length of its shown path (u32), that path's UTF-8 bytes,
// and, for a name that is not UTF-8, the byte length of the path itself (u32) and its bytes (a
// length of 0 when the shown path is the path). Little-endian. An entry outside the listing is an error. Runs on a
// blocking worker.
Result<std::vector<std::uint8_t>> read_import_headers(const ImportListing& listing,
                                                      const std::vector<std::size_t>& entries, std::size_t max_bytes,
                                                      const AllowedPaths& allowed, const AppHandle& app);

}  // namespace scan
