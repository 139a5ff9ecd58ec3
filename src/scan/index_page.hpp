#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

// One page of the scan index for the page's start-up adoption, packed so that the page decodes the
// metadata of a thousand rows with one parse of one text instead of a reply of row records whose
// metadata texts it must then parse one by one. Any thread (the caller's connection).
namespace scan {

// At most this many rows a page, as the data layer's page read.
inline constexpr std::size_t kIndexPageMaxRows = 5000;

// The rows of scanner version 1 under `roots` whose paths sort after `after_path`, in path order,
// at most `limit` (1..5000) of them. Little-endian:
//   "QSI1", u32 rows read (a page of fewer than `limit` is the last), u32 image rows n, u32 byte
//   length of the last path read, u32 byte length of the path block, u32 byte length of the
//   metadata text, u32 zero, u32 zero;
//   n f64 sizes (NaN: none); the last path read; the path block (n UTF-8 paths, each followed by
//   one zero byte); the metadata text: a JSON array of the n rows' metadata texts as stored.
// Only rows that show an image and hold a metadata text are given; the rest only move the page on.
Result<std::vector<std::uint8_t>> read_scan_index_page(sqlite3* db, const std::vector<std::string>& roots,
                                                       const std::string& after_path, std::size_t limit);

}  // namespace scan
