#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

// The embedded, Brotli-compressed asset tables generated at build time. Lookups are a binary search
// over the sorted keys; the blob lives in read-only data of the executable.
namespace assets {

struct AssetEntry {
  const char* key;  // "/index.html"
  std::size_t offset;
  std::size_t compressed_size;
  std::size_t raw_size;
};

struct AssetTable {
  const AssetEntry* entries;
  std::size_t count;
  const unsigned char* blob;
  std::size_t blob_size;
};

// The page's files (web/ and the generated assets), and the shell's own built-in files (the
// application context and the scripts it injects).
const AssetTable& web_table();
const AssetTable& builtin_table();

// The key of a request path: the query and fragment dropped, a leading "/" ensured, "/" itself
// mapped to "/index.html".
std::string key_for_request_path(std::string_view path);

const AssetEntry* find(const AssetTable& table, std::string_view key);

// Decompresses one entry; an entry whose stream is damaged or whose size differs is an error.
Result<std::vector<std::uint8_t>> decompress(const AssetTable& table, const AssetEntry& entry);
// The same into `out`, which is resized to the entry and keeps its memory from call to call.
Result<void> decompress_into(const AssetTable& table, const AssetEntry& entry, std::vector<std::uint8_t>& out);

std::string mime_type_for(std::string_view key);

// Entries at least this large are decompressed off the main thread.
inline constexpr std::size_t large_entry_bytes = 512 * 1024;

}  // namespace assets
