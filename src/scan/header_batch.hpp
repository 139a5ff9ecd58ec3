#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "common/result.hpp"
#include "path_util/allowed_paths.hpp"

// Header probes of many files in one call, for the library scan's first reads. The page parses the
// headers; this side only reads them and cuts each at the start of its Pixel Data, so that a batch
// carries what the parse reads and not the image bytes behind it.
namespace scan {

inline constexpr std::size_t kHeaderBatchMaxFiles = 1024;
// Once a reply holds this much, the rest of the batch is answered "not read" and the page reads
// those files on its own.
inline constexpr std::size_t kHeaderBatchReplyBudget = std::size_t{32} << 20;

// Where the value of the data set's own Pixel Data element (7FE0,0010) begins, when `bytes` (the
// start of a Part 10 file in a little-endian transfer syntax) show it: the page's header parse
// stops right there. Elements are walked as the page's parser walks them, sequences and items
// included; anything it cannot follow (no "DICM", big-endian or deflated data, a value running
// past the bytes, nesting deeper than 16, an element of undefined length that is not a sequence)
// gives none. Never reads outside `bytes`.
std::optional<std::size_t> pixel_data_value_offset(std::span<const std::uint8_t> bytes);

// Per file in the reply, in the order asked.
enum class HeaderProbeStatus : std::uint8_t {
  Read = 0,     // bytes follow
  Failed = 1,   // refused, missing, not a regular file or unreadable
  NotRead = 2,  // the reply budget was spent before this file
};

// Reads the first min(max_bytes, 256 KiB) bytes of each file, each path checked against the
// allowed folders and opened beneath the root that covers it without following a link. The reply:
// u32 count, then per file u8 status, u32 probe length (what a plain probe of that size returns),
// u32 kept length and the kept bytes: the probe up to its Pixel Data value when that is found,
// else the whole probe. All numbers little-endian. Runs on a blocking worker.
Result<std::vector<std::uint8_t>> read_scan_headers(const std::vector<std::string>& paths, std::size_t max_bytes,
                                                    const AllowedPaths& allowed, const AppHandle& app);

}  // namespace scan
