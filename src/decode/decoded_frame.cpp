/*
 * Turns a DecodedFrame into two JSON forms, camelCase for the page and snake_case for the decode
 * cache's metadata file, and reads the cache form back. The reader rejects the whole text when any
 * field has the wrong type. Absent or non-finite optional doubles are written as null, and null
 * reads back as no value, so every field but the pixels survives the round trip. Also builds the
 * refusal for frames above the display bound.
 */
#include "decode/decoded_frame.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common/bounded_json.hpp"

namespace decode {

namespace {

// JSON has no number for NaN or infinity, so a NaN window center is written as null and reads back
// as no value.
nlohmann::ordered_json number_or_null(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

bool read_u16(const nlohmann::json& doc, const char* key, std::uint16_t& out) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_unsigned()) return false;
  auto v = it->get<std::uint64_t>();
  // The unsigned check already rejected negative and float values such as -1 or 512.0; 70000
  // passes that check but fails here, being above 65535.
  if (v > std::numeric_limits<std::uint16_t>::max()) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool read_float(const nlohmann::json& doc, const char* key, std::optional<double>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) {
    out.reset();
    return true;
  }
  // Integers count as numbers, so 1 reads as 1.0; a string such as "1" rejects the whole metadata
  // text.
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

}  // namespace

DecodeError frame_too_large_error(std::uint64_t rows, std::uint64_t cols) {
  // Columns come first: rows 9000 and cols 10000 give "10000 x 9000 pixels".
  return DecodeError{"decode", fmt::format("Image too large to display: the frame is {} x {} pixels, more than the "
                                           "{} x {} the viewer shows.",
                                           cols, rows, max_display_frame_side, max_display_frame_side)};
}

nlohmann::ordered_json page_metadata_json(const DecodedFrame& f, const std::string* decode_id) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (decode_id != nullptr) j["decodeId"] = *decode_id;
  j["rows"] = f.rows;
  j["cols"] = f.cols;
  j["bitsAllocated"] = f.bits_allocated;
  j["pixelRepresentation"] = f.pixel_representation;
  j["samplesPerPixel"] = f.samples_per_pixel;
  j["planarConfiguration"] = f.planar_configuration;
  j["photometricInterpretation"] = f.photometric_interpretation;
  j["windowCenter"] = number_or_null(f.window_center);
  j["windowWidth"] = number_or_null(f.window_width);
  j["rescaleSlope"] = number_or_null(f.rescale_slope);
  j["rescaleIntercept"] = number_or_null(f.rescale_intercept);
  j["pixelDataLength"] = f.pixel_data_length;
  return j;
}

nlohmann::ordered_json cache_metadata_json(const DecodedFrame& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["rows"] = f.rows;
  j["cols"] = f.cols;
  j["bits_allocated"] = f.bits_allocated;
  j["pixel_representation"] = f.pixel_representation;
  j["samples_per_pixel"] = f.samples_per_pixel;
  j["planar_configuration"] = f.planar_configuration;
  j["photometric_interpretation"] = f.photometric_interpretation;
  j["window_center"] = number_or_null(f.window_center);
  j["window_width"] = number_or_null(f.window_width);
  j["rescale_slope"] = number_or_null(f.rescale_slope);
  j["rescale_intercept"] = number_or_null(f.rescale_intercept);
  j["pixel_data_length"] = f.pixel_data_length;
  return j;
}

std::optional<DecodedFrame> parse_cache_metadata(std::string_view text) {
  // The text comes from a folder the page can write: one flat object, bounded before it is built.
  auto parsed = bounded_json::parse(text, {text.size(), bounded_json::default_max_depth});
  // An array, a bare value or text the bounded parser refuses all yield no frame.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& doc = *parsed;
  DecodedFrame f;
  // The chain stops at the first missing or mistyped field and the partly filled frame is dropped.
  if (!read_u16(doc, "rows", f.rows) || !read_u16(doc, "cols", f.cols) ||
      !read_u16(doc, "bits_allocated", f.bits_allocated) ||
      !read_u16(doc, "pixel_representation", f.pixel_representation) ||
      !read_u16(doc, "samples_per_pixel", f.samples_per_pixel) ||
      !read_u16(doc, "planar_configuration", f.planar_configuration)) {
    return std::nullopt;
  }
  auto pi = doc.find("photometric_interpretation");
  if (pi == doc.end() || !pi->is_string()) return std::nullopt;
  f.photometric_interpretation = pi->get<std::string>();
  if (!read_float(doc, "window_center", f.window_center) || !read_float(doc, "window_width", f.window_width) ||
      !read_float(doc, "rescale_slope", f.rescale_slope) ||
      !read_float(doc, "rescale_intercept", f.rescale_intercept)) {
    return std::nullopt;
  }
  auto length = doc.find("pixel_data_length");
  // The length must be a non-negative integer; it is taken as written, since no pixel buffer
  // exists here to check it against.
  if (length == doc.end() || !length->is_number_unsigned()) return std::nullopt;
  f.pixel_data_length = length->get<std::size_t>();
  return f;
}

}  // namespace decode
