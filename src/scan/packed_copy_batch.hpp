#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace scan {

// A batch copy of files named by their place in an import's listing, sent as bytes instead of JSON
// arguments: its metadata texts then cross as they are, where JSON escaped each text once more for
// the page to write and the backend's main thread to read.
struct PackedCopyBatch {
  std::string job;
  std::string cancel;
  std::string index;  // the index root, empty for none
  std::vector<std::uint64_t> entries;
  std::vector<std::string> destinations;
  std::vector<std::string> meta_json;  // empty: no metadata text came with that file
};

// The bytes, little-endian: the tag "QCB1", u32 byte length and UTF-8 bytes of the job, of the
// cancel token and of the index root, u32 count, then per file u32 place in the listing, u32 length
// and UTF-8 bytes of the destination, u32 length and UTF-8 bytes of the metadata text (0 for none).
// Anything else, short, past its end or a text that is not well-formed UTF-8, is an error (the
// full message text). Pure.
Result<PackedCopyBatch> decode_packed_copy_batch(const std::vector<std::uint8_t>& body);

}  // namespace scan
