#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/decode_error.hpp"
#include "common/result.hpp"

class DcmItem;
class DcmTagKey;

// Typed reads of data set elements. Every "none" means absent, a sequence, empty or not
// convertible; none of them throws or logs. Any thread that holds the data set; the program reads
// data sets only in the decode helper process (decode/helper_main.hpp).
namespace decode {

std::optional<std::uint16_t> get_u16(DcmItem& dataset, const DcmTagKey& tag);

// As get_u16; none becomes {"frame-extraction", "Missing or invalid DICOM field: <name>"}.
Result<std::uint16_t, DecodeError> required_u16(DcmItem& dataset, const DcmTagKey& tag, const char* name);

// The value as text (several values joined by "\"), without padding and surrounding white space.
std::optional<std::string> get_text(DcmItem& dataset, const DcmTagKey& tag);

// The first value read as a 64-bit float.
std::optional<double> get_first_f64(DcmItem& dataset, const DcmTagKey& tag);

// Number of Frames as the data set states it, as a positive count: absent, empty, zero, negative,
// fractional or not a number is one frame (real files carry "1A" or "2.5" there, and their pixel
// data holds one frame); a count beyond 32 bits is the largest one. What the pixel data holds
// bounds it afterwards.
std::uint32_t declared_frame_count(DcmItem& dataset);

// Leading and trailing white space and NUL padding removed.
std::string trim_value(std::string text);

}  // namespace decode
