#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

// "manifest.json" of the decode cache: each entry's size and last use, held under 1000 entries and
// 500 MiB by evicting the least recently used. Workers; everything but record_cache_touch runs
// under decode_cache_io_lock() (decode/decode_cache.hpp). The errors are the cache's messages.
namespace decode {

// A manifest holds about 110 bytes per entry (1000 entries at most once a write has run, a few
// thousand adopted from a folder of loose entries); a larger file is damaged, as one that is not
// JSON is.
inline constexpr std::size_t kMaxManifestBytes = 16u * 1024 * 1024;

struct DecodeCacheManifestEntry {
  std::string key;
  std::uint64_t pixel_data_length = 0;
  std::uint64_t last_accessed_ms = 0;
};

struct CacheLimits {
  std::size_t max_entries = 1000;
  std::uint64_t max_bytes = 524288000;  // 500 MiB of pixelDataLength
  std::size_t max_evictions_per_write = 20;
};

// The entries of the manifest at `manifest_path`; none when there is no file. Entries whose key is
// not a digest are dropped.
Result<std::vector<DecodeCacheManifestEntry>> load_cache_manifest(const std::filesystem::path& manifest_path);

// Writes the manifest whole, aside and renamed over.
Result<void> save_cache_manifest(const std::filesystem::path& manifest_path,
                                 const std::vector<DecodeCacheManifestEntry>& entries);

// Brings `entries` in line with the folder: removes stale temporary files and half entries, drops
// entries whose files are gone, and adopts complete entries the manifest does not list (removing
// those that are unreadable, invalid or of the wrong length).
Result<void> reconcile_cache_directory(const std::filesystem::path& cache_dir,
                                       const std::filesystem::path& manifest_path,
                                       std::vector<DecodeCacheManifestEntry>& entries);

// Records a hit of `key` at `when_ms` for the next write; any thread, without the I/O lock.
void record_cache_touch(const std::string& key, std::uint64_t when_ms);

// Takes the hits recorded since the last write into `entries` (a later time wins).
void apply_pending_cache_touches(std::vector<DecodeCacheManifestEntry>& entries);

// Lists `key` with `byte_count` and this moment as its last use, in place of any earlier listing.
void upsert_manifest_entry(std::vector<DecodeCacheManifestEntry>& entries, const std::string& key,
                           std::uint64_t byte_count);

// Evicts the least recently used entries (their files first) until `limits` hold, at most
// `limits.max_evictions_per_write` of them; `entries` ends sorted by last use.
Result<void> enforce_cache_limits(const std::filesystem::path& cache_dir,
                                  std::vector<DecodeCacheManifestEntry>& entries, const CacheLimits& limits = {});

// This moment in ms since the epoch, 0 before it.
std::uint64_t cache_now_ms();

}  // namespace decode
