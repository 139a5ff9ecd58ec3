#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/app_handle.hpp"
#include "common/decode_error.hpp"
#include "common/result.hpp"
#include "decode/decoded_frame.hpp"
#include "decode/dicom_file.hpp"

// The on-disk decode cache: "<key>.raw" (the samples) and "<key>.json" (the frame's attributes)
// per decoded frame, and "manifest.json" with each entry's size and last use, held under 1000
// entries and 500 MiB by evicting the least recently used. All file work is serialised by
// decode_cache_io_lock(); nothing here ever fails a decode except resolve_cache_paths.
namespace decode {

// The cache's folder lies where the page can write, so its files are read only up to what this
// cache ever writes: an entry's attributes are one short line, and a manifest holds about 110
// bytes per entry (1000 entries at most once a write has run, a few thousand adopted from a
// folder of loose entries). A larger file is damaged, as one that is not JSON is.
inline constexpr std::size_t kMaxEntryMetadataBytes = 64u * 1024;
inline constexpr std::size_t kMaxManifestBytes = 16u * 1024 * 1024;

struct DecodeCachePaths {
  std::filesystem::path cache_dir;
  std::filesystem::path manifest_path;

  // ("<key>.raw", "<key>.json") in the cache directory.
  std::pair<std::filesystem::path, std::filesystem::path> entry_paths(std::string_view key) const;
};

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

// <app data>/decode-cache, created with its parents; the errors are stage "cache-write".
Result<DecodeCachePaths, DecodeError> resolve_cache_paths(const AppHandle& app);

// The process-wide lock around every lookup and every write.
std::mutex& decode_cache_io_lock();

// True for exactly 64 lowercase hexadecimal digits: the only names the cache builds paths from.
bool is_cache_key(std::string_view text);

// The five fields joined by "|": canonical path, SOP Instance UID, frame index, Transfer Syntax
// UID, modification time in ms. Absent UIDs are given as empty texts.
std::string cache_key_text(const std::filesystem::path& canonical, const std::string& sop_instance_uid,
                           std::uint32_t frame_index, const std::string& transfer_syntax_uid, std::int64_t modified_ms);
std::string sha256_hex(std::string_view data);

// The key of a parsed file's frame, taken from the file's status after the parse. A file whose
// identity differs from the one taken at its open changed while it was read: no key. The error
// is the reason written after "Skipping decode cache key generation: ".
Result<std::string> compute_cache_key(const ParsedFile& file, const std::filesystem::path& canonical,
                                      std::uint32_t frame_index);
// The same from the file's identity at its open and the two UIDs, as a decode helper reports them.
Result<std::string> compute_cache_key(const FileIdentity& identity_at_open, const std::string& sop_instance_uid,
                                      const std::string& transfer_syntax_uid, const std::filesystem::path& canonical,
                                      std::uint32_t frame_index);

// Looks the key up under the I/O lock; a hit records its time for the next write.
std::optional<DecodedFrame> lookup_cached_frame(const DecodeCachePaths& paths, const std::string& key);

// The whole write: reconcile, entry files, touches, manifest upsert, limits, manifest save. The
// caller holds decode_cache_io_lock(). The error is the cache's message.
Result<void> write_cached_frame(const DecodeCachePaths& paths, const std::string& key, const DecodedFrame& frame,
                                const CacheLimits& limits = {});

// The steps of a write, exposed for tests.
Result<std::vector<DecodeCacheManifestEntry>> load_cache_manifest(const std::filesystem::path& manifest_path);
Result<void> reconcile_cache_directory(const std::filesystem::path& cache_dir,
                                       const std::filesystem::path& manifest_path,
                                       std::vector<DecodeCacheManifestEntry>& entries);
void apply_pending_cache_touches(std::vector<DecodeCacheManifestEntry>& entries);
void upsert_manifest_entry(std::vector<DecodeCacheManifestEntry>& entries, const std::string& key,
                           std::uint64_t byte_count);
Result<void> enforce_cache_limits(const std::filesystem::path& cache_dir,
                                  std::vector<DecodeCacheManifestEntry>& entries, const CacheLimits& limits = {});
Result<void> save_cache_manifest(const std::filesystem::path& manifest_path,
                                 const std::vector<DecodeCacheManifestEntry>& entries);
Result<void> write_atomic_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// Records a cache hit of `key` at `when_ms` (the lookup does this itself).
void record_cache_touch(const std::string& key, std::uint64_t when_ms);

// The in-memory index from a file's identity to the key of one of its frames, so that a hit on an
// unchanged file needs neither its parse nor its digest. It only ever names a key the parse made:
// remember_cache_key is called after every miss and every hit that went through the parse.
void remember_cache_key(const std::filesystem::path& canonical, std::uint32_t frame_index, const FileIdentity& identity,
                        const std::string& key);

// The remembered key of that frame when the file still has the identity it had then; a changed
// file forgets its key and answers nothing.
std::optional<std::string> remembered_cache_key(const std::filesystem::path& canonical, std::uint32_t frame_index,
                                                const FileIdentity& identity);

// What goes before the samples in a reply built from a cache hit, from the entry's attributes;
// nothing refuses the hit (the caller then takes the decode's own road and its error).
using ReplyHead = std::function<std::optional<std::string>(const DecodedFrame& attributes)>;

// A hit as a reply: the frame's attributes (without pixels), and the reply's bytes, the head
// followed by exactly the samples, which are read from the entry straight into their place.
struct CachedReply {
  DecodedFrame frame;
  std::vector<std::uint8_t> bytes;
};

// The hit road without the parse: the file's identity now, its remembered key, the entry. Nothing
// when the file changed, was never seen, or its entry is gone (then the key is forgotten too). The
// entry's attributes are kept with the key after its first such hit, and reused while its samples'
// file keeps the identity it had then, so a hit reads the samples and nothing else.
std::optional<CachedReply> lookup_remembered_reply(const DecodeCachePaths& paths,
                                                   const std::filesystem::path& canonical, std::uint32_t frame_index,
                                                   const ReplyHead& head);

// The same with an empty head: the frame with its samples.
std::optional<DecodedFrame> lookup_remembered_frame(const DecodeCachePaths& paths,
                                                    const std::filesystem::path& canonical, std::uint32_t frame_index);

}  // namespace decode
