#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "common/decode_error.hpp"
#include "common/result.hpp"
#include "decode/cache_entry.hpp"
#include "decode/cache_manifest.hpp"
#include "decode/cache_paths.hpp"
#include "decode/decoded_frame.hpp"

// The on-disk decode cache: one entry per decoded frame (decode/cache_entry.hpp) named by its key
// (decode/cache_key.hpp), and the manifest that bounds them (decode/cache_manifest.hpp). Workers.
// All file work is serialised by decode_cache_io_lock(); nothing here ever fails a decode except
// resolve_cache_paths.
namespace decode {

// <app data>/decode-cache, created with its parents; the errors are stage "cache-write".
Result<DecodeCachePaths, DecodeError> resolve_cache_paths(const AppHandle& app);

// The process-wide lock around every lookup and every write.
std::mutex& decode_cache_io_lock();

// Looks the key up under the I/O lock; a hit records its time for the next write.
std::optional<DecodedFrame> lookup_cached_frame(const DecodeCachePaths& paths, const std::string& key);

// The whole write: reconcile, entry files, touches, manifest upsert, limits, manifest save. The
// caller holds decode_cache_io_lock(). The error is the cache's message.
Result<void> write_cached_frame(const DecodeCachePaths& paths, const std::string& key, const DecodedFrame& frame,
                                const CacheLimits& limits = {});

// A hit as a reply: the frame's attributes (without pixels), and the reply's bytes, the head
// followed by exactly the samples, which are read from the entry straight into their place.
struct CachedReply {
  DecodedFrame frame;
  std::vector<std::uint8_t> bytes;
};

// The hit road without the parse: the file's identity now, its remembered key
// (decode/cache_key_index.hpp), the entry. Nothing when the file changed, was never seen, or its
// entry is gone (then the key is forgotten too). The entry's attributes are kept with the key after
// its first such hit, and reused while its samples' file keeps the identity it had then, so a hit
// reads the samples and nothing else. Takes the I/O lock itself.
std::optional<CachedReply> lookup_remembered_reply(const DecodeCachePaths& paths,
                                                   const std::filesystem::path& canonical, std::uint32_t frame_index,
                                                   const ReplyHead& head);

// The same with an empty head: the frame with its samples.
std::optional<DecodedFrame> lookup_remembered_frame(const DecodeCachePaths& paths,
                                                    const std::filesystem::path& canonical, std::uint32_t frame_index);

}  // namespace decode
