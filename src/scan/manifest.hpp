#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.hpp"
#include "common/result.hpp"
#include "path_util/allowed_paths.hpp"

// Folder listings for library scans and imports: every regular file below the roots, links never
// followed, folders opened relative to their parent so that a folder swapped for a link during the
// walk is never entered.
namespace scan {

inline constexpr std::size_t kImportCap = 12000;

// A file's modification time in whole milliseconds, saturated; none before the epoch.
std::optional<std::int64_t> modified_ms_of(const struct stat& st);

// The managed library: this folder of the application data directory.
inline constexpr const char* kManagedLibraryFolder = "library";

// True when `canonical` is the managed library folder or lies below it.
bool is_managed_library(const std::filesystem::path& canonical, const AppHandle& app);

// Creates the managed library folder (and the data directory) when missing.
Result<void> ensure_managed_library(const std::filesystem::path& data_dir);

// One regular file found by a listing (ScanManifestEntry). Texts are UTF-8, invalid bytes replaced;
// a path that is not UTF-8 keeps its bytes beside its text, and the JSON entry carries them as
// "pathBytes" (common/path_bytes), so the page can name the file again in the calls it makes.
struct ManifestEntry {
  std::string path;
  std::string path_bytes;  // empty when `path` is the path itself
  std::string name;
  std::size_t root = 0;  // index into the collector's roots
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ms;
};

// The entry of one regular file found at `path` (its bytes), named `name`, under root `root`.
ManifestEntry make_manifest_entry(std::size_t root, const std::string& path, std::string_view name,
                                  const struct stat& st);

class ManifestCollector {
 public:
  explicit ManifestCollector(std::optional<std::size_t> cap) : cap_(cap) {}

  // Registers a root (its canonical path as bytes) and returns its index.
  std::size_t add_root(std::string root_path);

  // Counts the file and records it; true when the cap stops the walk (nothing is recorded then).
  bool record_file(std::size_t root, const std::string& path, std::string_view name, const struct stat& st);

  // How many more files may be recorded before the cap stops the walk; none without a cap.
  std::optional<std::size_t> room() const;
  // Takes over the files of a whole root that a walk found (within the room).
  void adopt(std::vector<ManifestEntry>&& found);

  std::vector<ManifestEntry>& entries() { return entries_; }
  const std::vector<std::string>& roots() const { return roots_; }
  std::size_t seen() const { return seen_; }

 private:
  std::optional<std::size_t> cap_;
  std::vector<ManifestEntry> entries_;
  std::vector<std::string> roots_;
  std::size_t seen_ = 0;
};

enum class WalkOutcome { Complete, TooLarge };

// Which folders a listing enters: every one, or (the managed library) not those the page's own walk
// passes over, so that both roads of a library scan find the same files.
enum class Folders { All, WalkSkips };

// A root of a scan listing, authorised and canonical, with the folders its walk enters.
struct ListedRoot {
  std::filesystem::path path;
  Folders folders = Folders::All;
};

// How many threads list a folder: the processors the process may run on, at most four.
unsigned default_listing_threads();

// Lists a canonical root: a folder down to max_depth levels below it (by `threads` threads), a
// regular file as itself, anything else as nothing. The error is the full message text.
Result<WalkOutcome> collect_root_entries(const std::filesystem::path& root, std::size_t max_depth,
                                         ManifestCollector& collector, Folders folders = Folders::All,
                                         unsigned threads = default_listing_threads());

// Lists an import's roots into `collector`: each resolved to its canonical path and refused unless
// the run-time grants cover it. The canonical roots, or nothing where the listing passed its cap.
Result<std::optional<std::vector<std::filesystem::path>>> collect_granted_import_roots(
    const std::vector<std::string>& roots, std::size_t max_depth, ManifestCollector& collector, const AppHandle& app);

// The root's canonical path, after the run-time grants were found to cover it or it was found to
// be the managed library; added to `allowed` at once.
Result<std::filesystem::path> resolve_authorized_root(std::string_view root_text, AllowedPaths& allowed,
                                                      const AppHandle& app);

// Sorts the entries by the bytes of their path (stable) and writes them as one compact JSON array.
std::string finish_manifest_json(ManifestCollector& collector);

// The same listing packed for a page that reads it in parts: a library of 100,000 files is a
// 20 MB JSON text, which the web view can only decode whole, in one task. Little-endian:
//   "QSM1", u32 entry count n, u32 root count r, u32 byte length p of the path block;
//   r roots, each a u32 byte length and its UTF-8 text; zero bytes up to a multiple of 8;
//   n f64 sizes; n f64 modification times in ms (NaN: none); n u32 root indexes;
//   n u8 flags (bit 0: the name is the whole path, as when its last component is not UTF-8);
//   the path block: each path in UTF-8 followed by one zero byte, in the sorted order.
// Texts are converted as in the JSON form, so both forms give the page the same values.
// `more_flags`, when given, holds one byte per entry in the sorted order, ORed into its flags.
std::vector<std::uint8_t> finish_manifest_packed(ManifestCollector& collector,
                                                 const std::vector<std::uint8_t>* more_flags = nullptr);

// The walk of "read_scan_manifest" over already authorised roots into the collector, sorted.
Result<void> collect_scan_manifest(const std::vector<ListedRoot>& roots, std::size_t max_depth,
                                   ManifestCollector& collector);

// The walk of "read_scan_manifest" over already authorised roots: sorted JSON array, or a message.
Result<std::string> manifest_of_roots(const std::vector<ListedRoot>& roots, std::size_t max_depth);

// The whole of "read_import_manifest" with a chosen cap: the sorted JSON array, or
// {"status":"too-large","cap":<cap>}; roots enter `allowed` only after a complete listing.
Result<std::string> read_authorized_import_manifest_with_cap(const std::vector<std::string>& roots,
                                                             std::size_t max_depth, std::size_t cap,
                                                             AllowedPaths& allowed, const AppHandle& app);

}  // namespace scan
