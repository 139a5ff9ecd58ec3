#include "decode/reply.hpp"

#include <cstring>
#include <limits>
#include <string>

namespace decode {

Result<std::vector<std::uint8_t>, DecodeError> build_decode_frame_with_pixels_response(const DecodedFrame& frame) {
  std::string header;
  header.reserve(128);
  try {
    header = page_metadata_json(frame).dump();
  } catch (const std::exception& e) {
    return fail(DecodeError{"pixel-transfer", std::string("Failed to serialize decoded frame metadata: ") + e.what()});
  }
  if (header.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(DecodeError{"pixel-transfer",
                            "Decoded frame metadata header exceeded the desktop binary response size limit."});
  }
  auto n = static_cast<std::uint32_t>(header.size());
  std::vector<std::uint8_t> out(4 + header.size() + frame.pixels.size());
  out[0] = static_cast<std::uint8_t>(n);
  out[1] = static_cast<std::uint8_t>(n >> 8);
  out[2] = static_cast<std::uint8_t>(n >> 16);
  out[3] = static_cast<std::uint8_t>(n >> 24);
  std::memcpy(out.data() + 4, header.data(), header.size());
  if (!frame.pixels.empty()) std::memcpy(out.data() + 4 + header.size(), frame.pixels.data(), frame.pixels.size());
  return out;
}

}  // namespace decode
