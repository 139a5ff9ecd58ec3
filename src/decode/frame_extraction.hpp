#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

class DcmDataset;

namespace decode {

// What locates a frame's bytes in encapsulated pixel data.
enum class FrameStartMarker {
  None,      // only the offset table or one fragment per frame can tell where frames begin
  Jpeg2000,  // a fragment that opens with a codestream (SOC+SIZ) or a JP2 signature starts a frame
};

// The bytes of frame `index` (zero-based) of `frame_count`, gathered from the pixel sequence:
// through the basic offset table when it has entries, else one fragment per frame, else (with a
// start marker) by finding the fragments at which codestreams begin. The error is a reason text.
Result<std::vector<std::uint8_t>> extract_encapsulated_frame(DcmDataset& dataset, std::uint32_t index,
                                                             std::uint32_t frame_count, FrameStartMarker marker);

// The bytes of frame `index` of native pixel data, `frame_size` bytes each, little endian.
Result<std::vector<std::uint8_t>> extract_native_frame(DcmDataset& dataset, std::uint32_t index,
                                                       std::uint64_t frame_size);

}  // namespace decode
