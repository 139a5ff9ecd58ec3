#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace decode {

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
