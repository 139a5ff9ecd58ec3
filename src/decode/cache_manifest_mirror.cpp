#include "decode/cache_manifest_mirror.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <list>
#include <tuple>
#include <utility>

#include "decode/cache_folder_watch.hpp"
#include "decode/file_identity.hpp"

namespace decode {

namespace {

// Even with a quiet folder, every so many writes list it in full, so that a change slipped in
// while a write was running (its events are taken for the write's own) is not kept for long.
constexpr std::size_t kWritesBetweenFullListings = 256;

struct CacheMirror {
  bool valid = false;
  std::filesystem::path manifest_path;
  std::filesystem::path cache_dir;
  FileIdentity identity;
  std::vector<DecodeCacheManifestEntry> entries;
  // Counted by the write that is running from the moment it begins; kept with the entries it saves.
  std::size_t writes_since_listing = 0;
  FolderWatch watch;
};

// One mirror per cache folder (the program has one; tests and benchmarks use a few side by side),
// the least recently written dropped past a small bound.
CacheMirror& cache_mirror(const std::filesystem::path& cache_dir) {
  static std::list<std::pair<std::filesystem::path, CacheMirror>> mirrors;
  constexpr std::size_t kMaxMirrors = 4;
  auto it = std::find_if(mirrors.begin(), mirrors.end(), [&](const auto& m) { return m.first == cache_dir; });
  if (it != mirrors.end()) {
    mirrors.splice(mirrors.begin(), mirrors, it);
  } else {
    if (mirrors.size() >= kMaxMirrors) mirrors.pop_back();
    mirrors.emplace_front(std::piecewise_construct, std::forward_as_tuple(cache_dir), std::forward_as_tuple());
  }
  return mirrors.front().second;
}

}  // namespace

Result<std::vector<DecodeCacheManifestEntry>> begin_manifest_write(const DecodeCachePaths& paths) {
  // The mirror stands for the manifest only while the file is the one this process saved last, and
  // for the folder's listing only while no one else has touched the folder since this process's
  // last write.
  auto& mirror = cache_mirror(paths.cache_dir);
  bool same_cache = mirror.valid && mirror.manifest_path == paths.manifest_path && mirror.cache_dir == paths.cache_dir;
  Result<std::vector<DecodeCacheManifestEntry>> entries = std::vector<DecodeCacheManifestEntry>{};
  auto on_disk = identity_of_path(paths.manifest_path);
  bool manifest_known = same_cache && on_disk && *on_disk == mirror.identity;
  bool folder_known =
      manifest_known && mirror.watch.quiet() && mirror.writes_since_listing < kWritesBetweenFullListings;
  if (manifest_known) {
    entries = std::move(mirror.entries);
  } else {
    entries = load_cache_manifest(paths.manifest_path);
  }
  mirror.writes_since_listing = folder_known ? mirror.writes_since_listing + 1 : 0;
  mirror.valid = false;
  mirror.entries.clear();
  if (!entries) return entries;
  if (!folder_known) {
    // Watched before the listing, so that nothing changed after the listing goes unseen.
    if (mirror.watch.watch(paths.cache_dir)) (void)mirror.watch.quiet();
    if (auto r = reconcile_cache_directory(paths.cache_dir, paths.manifest_path, *entries); !r) return fail(r.error());
  }
  return entries;
}

void end_manifest_write(const DecodeCachePaths& paths, std::vector<DecodeCacheManifestEntry>&& entries) {
  auto& mirror = cache_mirror(paths.cache_dir);
  auto saved = identity_of_path(paths.manifest_path);
  // This write's own events are read away; a watch that broke meanwhile leaves the mirror unused.
  if (saved && mirror.watch.watch(paths.cache_dir)) {
    (void)mirror.watch.quiet();
    mirror.valid = true;
    mirror.manifest_path = paths.manifest_path;
    mirror.cache_dir = paths.cache_dir;
    mirror.identity = *saved;
    mirror.entries = std::move(entries);
  }
}

}  // namespace decode
