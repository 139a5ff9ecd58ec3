#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

class DcmDataset;

// The decode helper process, on the thread that decodes (decode/frame_decoder.hpp); nothing
// shared beyond the data set given.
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

// The bytes of frame `index` of native pixel data, `frame_size` bytes each, as little-endian
// samples of `bits_allocated` bits, whichever byte order the data set was written in.
Result<std::vector<std::uint8_t>> extract_native_frame(DcmDataset& dataset, std::uint32_t index,
                                                       std::uint64_t frame_size, std::uint16_t bits_allocated);

// What the pixel data itself can hold, whatever Number of Frames claims: for native data the
// value's length in bytes, for encapsulated data its number of fragments (items after the offset
// table). None when the data set has no pixel data of that form.
std::optional<std::uint64_t> native_pixel_length(DcmDataset& dataset);
std::optional<std::uint64_t> fragment_count(DcmDataset& dataset);

}  // namespace decode
