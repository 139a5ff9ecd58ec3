#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace samples {

// Lossless JPEG 2000 (reversible 5/3 wavelet, one quality layer) of one grey image, as a raw
// codestream: the form the DICOM JPEG 2000 Lossless transfer syntax encapsulates.
Result<std::vector<std::uint8_t>> encode_j2k_lossless(std::span<const std::uint16_t> samples, int rows, int columns,
                                                      int bits_stored);

struct J2kImage {
  int rows = 0;
  int columns = 0;
  int precision = 0;
  bool is_signed = false;
  int components = 0;
  std::vector<std::int32_t> samples;  // first component, row by row
};

// Decodes a JPEG 2000 codestream with OpenJPEG.
Result<J2kImage> decode_j2k(std::span<const std::uint8_t> codestream);

}  // namespace samples
