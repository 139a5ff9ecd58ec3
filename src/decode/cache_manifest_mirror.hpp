#pragma once

#include <vector>

#include "common/result.hpp"
#include "decode/cache_manifest.hpp"
#include "decode/cache_paths.hpp"

// The manifest as this process last saved it, with the identity of the file it saved, so that a
// write into an unchanged cache does not read and parse a thousand entries it wrote itself, nor
// list a folder that no one else has touched since. Any other writer (a user's edit, a restore,
// another process) gives the file another identity, or the folder an event, and the write then
// reads and lists as always. Workers, under decode_cache_io_lock() (decode/decode_cache.hpp).
namespace decode {

// The manifest's entries a write starts from, reconciled with the folder unless the folder is
// known unchanged. The mirror is dropped first, so that a write that fails part way starts afresh
// next time.
Result<std::vector<DecodeCacheManifestEntry>> begin_manifest_write(const DecodeCachePaths& paths);

// After the manifest was saved with `entries`: they become the mirror when the saved file can be
// told apart from any later one and the folder watch still stands.
void end_manifest_write(const DecodeCachePaths& paths, std::vector<DecodeCacheManifestEntry>&& entries);

}  // namespace decode
