#include "decode/reply.hpp"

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
  // Reserved, not sized: the samples are copied once and the buffer is never zero-filled first.
  std::vector<std::uint8_t> out;
  out.reserve(4 + header.size() + frame.pixels.size());
  const std::uint8_t length[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                  static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  out.insert(out.end(), length, length + 4);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), frame.pixels.begin(), frame.pixels.end());
  return out;
}

}  // namespace decode
