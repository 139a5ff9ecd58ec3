#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace decode {

// What the data set says a frame must hold; the codestream has to agree.
struct FrameGeometry {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t samples_per_pixel = 1;
  std::uint16_t bits_allocated = 16;
  // Bits Stored (0: not stated) and Pixel Representation: the samples are read as signed or not
  // as the data set says, also when the codestream says otherwise.
  std::uint16_t bits_stored = 0;
  std::uint16_t pixel_representation = 0;
};

// Decodes one JPEG 2000 or HTJ2K codestream (or JP2 file) with OpenJPEG into samples of
// bits_allocated / 8 bytes, little endian, the samples of a pixel side by side. The error is a
// reason text.
Result<std::vector<std::uint8_t>> decode_j2k_frame(std::span<const std::uint8_t> data, const FrameGeometry& geometry);

// How many threads OpenJPEG may use for one frame (the same value in the benchmark's reference).
int j2k_decode_threads();
// Another count for this process (a decode helper started for a measurement or a test).
void set_j2k_decode_threads(int threads);

}  // namespace decode
