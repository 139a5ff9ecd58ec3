#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "decode/cache_paths.hpp"
#include "decode/decoded_frame.hpp"
#include "decode/file_identity.hpp"

// One entry of the decode cache on disk: "<key>.raw" (the samples) and "<key>.json" (the frame's
// attributes). Workers, under decode_cache_io_lock() (decode/decode_cache.hpp).
namespace decode {

// The cache's folder lies where the page can write, so an entry's attributes are read only up to
// what this cache ever writes (one short line). A larger file is damaged, as one that is not JSON
// is.
inline constexpr std::size_t kMaxEntryMetadataBytes = 64u * 1024;

// What goes before the samples in a reply built from a cache hit, from the entry's attributes;
// nothing refuses the hit (the caller then takes the decode's own road and its error).
using ReplyHead = std::function<std::optional<std::string>(const DecodedFrame& attributes)>;

// An entry's attributes as read from its ".json": none when the file cannot be read, is larger
// than any this cache writes, or is not the attributes of a frame (all alike: the entry is
// damaged). `unreadable` tells the first apart from the others.
std::optional<DecodedFrame> read_entry_metadata(const std::filesystem::path& json_path, bool* unreadable = nullptr);

// The entry of `key` read through its ".json", its samples placed after `head` (of its attributes;
// no head puts nothing before them) in `bytes`; the identity of the ".raw" the samples came from
// in `raw_identity`. Nothing when either file is missing or damaged or the ".raw" has another
// length than the attributes claim.
std::optional<DecodedFrame> read_entry(const DecodeCachePaths& paths, const std::string& key, const ReplyHead& head,
                                       std::vector<std::uint8_t>& bytes, FileIdentity& raw_identity);

// The `length` samples of the entry of `key` appended to the first `offset` bytes of `bytes`,
// when its ".raw" still has `raw_identity`; false when it has another (or is gone).
bool read_entry_samples(const DecodeCachePaths& paths, const std::string& key, const FileIdentity& raw_identity,
                        std::size_t length, std::size_t offset, std::vector<std::uint8_t>& bytes);

// Both files of the entry, each written whole aside and renamed over; the error is the cache's
// message.
Result<void> write_entry(const DecodeCachePaths& paths, const std::string& key, const DecodedFrame& frame);

// Removes a file; one that is already gone counts as removed.
Result<void> remove_if_present(const std::filesystem::path& path);

// Removes both files of the entry; the error is `raw_message` or `json_message` (for the file that
// could not be removed) followed by the system's description.
Result<void> remove_entry(const DecodeCachePaths& paths, const std::string& key, const std::string& raw_message,
                          const std::string& json_message);

// Cache files are not flushed to disk: a torn "<key>.raw" after a crash has the wrong length and
// is refused by the lookup and removed by the next reconcile.
Result<void> write_cache_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

}  // namespace decode
