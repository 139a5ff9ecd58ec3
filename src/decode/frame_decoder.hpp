#pragma once

#include <cstdint>
#include <filesystem>

#include "common/decode_error.hpp"
#include "common/result.hpp"
#include "decode/decoded_frame.hpp"
#include "decode/dicom_file.hpp"

namespace decode {

// Reads the frame's attributes from the data set and decodes frame `frame_index` (zero-based):
// native and encapsulated uncompressed samples are copied, JPEG 2000 and HTJ2K go through
// OpenJPEG. `canonical` only names the file in messages. Runs on a decode thread.
Result<DecodedFrame, DecodeError> decode_frame_from_object(const ParsedFile& file, std::uint32_t frame_index,
                                                           const std::filesystem::path& canonical);

}  // namespace decode
