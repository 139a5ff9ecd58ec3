#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/decode_error.hpp"
#include "common/result.hpp"

namespace scan {

// Header reads never return more than this.
inline constexpr std::size_t kScanHeaderCap = 262144;

// The first min(max_bytes, 256 KiB) bytes of the file, unparsed. `canonical` is opened beneath
// `root`, the allowed root that covers it, refusing any link on the way, as the batch read opens
// its files. A FIFO, device or socket is refused without being opened, so it can never stall the
// worker; a directory fails at the read. Runs on a blocking worker.
Result<std::vector<std::uint8_t>, decode::DecodeError> read_header_beneath(const std::filesystem::path& root,
                                                                           const std::filesystem::path& canonical,
                                                                           std::size_t max_bytes);

}  // namespace scan
