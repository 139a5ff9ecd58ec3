/*
 * Serves the assets embedded in the executable. A request path becomes a table key, the key is
 * found by binary search over entries sorted by key, the entry's slice of the shared blob is
 * Brotli-decoded into a buffer, and its MIME type is chosen by extension. Lookups depend on the
 * table being sorted in std::string_view order.
 */
#include "shell/assets/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace assets {

// Examples: "guide?x=1" becomes "/guide", and the empty path becomes "/", which maps to
// "/index.html". No other normalisation is done.
std::string key_for_request_path(std::string_view path) {
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  std::string key(path);
  if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
  if (key == "/") key = "/index.html";
  return key;
}

// Returns nullptr both when the key sorts past every entry and when the nearest entry differs.
const AssetEntry* find(const AssetTable& table, std::string_view key) {
  auto end = table.entries + table.count;
  auto it = std::lower_bound(table.entries, end, key,
                             [](const AssetEntry& e, std::string_view k) { return std::string_view(e.key) < k; });
  if (it == end || std::string_view(it->key) != key) return nullptr;
  return it;
}

// The entry's range is checked against the blob before decoding. The decoded length must equal
// raw_size exactly, and on any failure out is left empty.
Result<void> decompress_into(const AssetTable& table, const AssetEntry& entry, std::vector<std::uint8_t>& out) {
  if (entry.offset + entry.compressed_size > table.blob_size) return fail("asset entry lies outside the blob");
  out.resize(entry.raw_size);
  std::size_t decoded = entry.raw_size;
  auto rc = BrotliDecoderDecompress(entry.compressed_size, table.blob + entry.offset, &decoded, out.data());
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.raw_size) {
    out.clear();
    return fail(std::string("asset could not be decompressed: ") + entry.key);
  }
  return {};
}

Result<std::vector<std::uint8_t>> decompress(const AssetTable& table, const AssetEntry& entry) {
  std::vector<std::uint8_t> out;
  auto status = decompress_into(table, entry, out);
  if (!status) return tl::unexpected(status.error());
  return out;
}

// Only an extension after the last slash counts, matched without case: "/A.PNG" gives image/png,
// while "/dir.v2/file" gives application/octet-stream.
std::string mime_type_for(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/plain; charset=utf-8"},
      {".dcm", "application/dicom"},
      {".pdf", "application/pdf"},
  };
  auto dot = key.find_last_of('.');
  auto slash = key.find_last_of('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(key.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, t] : types) {
      if (e == ext) return std::string(t);
    }
  }
  return "application/octet-stream";
}

}  // namespace assets
