#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/decode_error.hpp"

// Any thread: the frame and its JSON forms, nothing shared.
namespace decode {

// The largest frame the viewer shows, in pixels: 8192 x 8192, the page's own bound
// (`app.dicom.MAX_FRAME_PIXELS`). One frame of that size is 128 MiB of 16-bit samples and as
// much again drawn; a larger frame is refused before any of it is decoded or copied.
inline constexpr std::uint64_t max_display_frame_side = 8192;
inline constexpr std::uint64_t max_display_frame_pixels = max_display_frame_side * max_display_frame_side;

inline bool within_display_bound(std::uint64_t rows, std::uint64_t cols) {
  return rows * cols <= max_display_frame_pixels;
}

// The refusal of a frame above the bound, as the page recognises it: the text starts with the
// page's own card title and names the frame's size as "<cols> x <rows> pixels". Stage "decode".
DecodeError frame_too_large_error(std::uint64_t rows, std::uint64_t cols);

// One decoded frame. Every attribute comes from the data set, never from what a decoder reports.
struct DecodedFrame {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t bits_allocated = 0;
  std::uint16_t pixel_representation = 0;
  std::uint16_t samples_per_pixel = 1;
  std::uint16_t planar_configuration = 0;
  std::string photometric_interpretation = "MONOCHROME2";
  std::optional<double> window_center;
  std::optional<double> window_width;
  std::optional<double> rescale_slope;
  std::optional<double> rescale_intercept;
  std::size_t pixel_data_length = 0;  // always pixels.size()
  std::vector<std::uint8_t> pixels;
};

// DecodeFrameMetadata, the description the page receives: camelCase keys in their fixed order,
// with "decodeId" first when one is given.
nlohmann::ordered_json page_metadata_json(const DecodedFrame& frame, const std::string* decode_id = nullptr);

// DecodedFrameMetadata, the "<key>.json" file of the decode cache (snake_case keys).
nlohmann::ordered_json cache_metadata_json(const DecodedFrame& frame);

// Reads "<key>.json": keys in any order, unknown keys ignored, a missing or null float key is no
// value, every other key required with its type. The frame comes back without pixels.
std::optional<DecodedFrame> parse_cache_metadata(std::string_view text);

}  // namespace decode
