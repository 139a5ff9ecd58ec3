/*
 * Frames a decoded frame as a little-endian u32 length, then the compact metadata JSON, then the
 * raw samples.
 */
#include "decode/reply.hpp"

#include <limits>
#include <string>

namespace decode {

Result<std::string, DecodeError> decode_frame_reply_head(const DecodedFrame& frame) {
  std::string header;
  // An exception while serializing the metadata becomes a pixel-transfer DecodeError and does not
  // escape.
  try {
    header = page_metadata_json(frame).dump();
  } catch (const std::exception& e) {
    return fail(DecodeError{"pixel-transfer", std::string("Failed to serialize decoded frame metadata: ") + e.what()});
  }
  // The length prefix has only 32 bits, so longer metadata is refused.
  if (header.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(DecodeError{"pixel-transfer",
                            "Decoded frame metadata header exceeded the desktop binary response size limit."});
  }
  auto n = static_cast<std::uint32_t>(header.size());
  std::string head;
  head.reserve(4 + header.size());
  // Four bytes, least significant first: a 300-byte header gives 2C 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) head.push_back(static_cast<char>((n >> shift) & 0xFF));
  head += header;
  return head;
}

Result<std::vector<std::uint8_t>, DecodeError> build_decode_frame_with_pixels_response(const DecodedFrame& frame) {
  QUILLORA_TRY(head, decode_frame_reply_head(frame));
  // Reserved, not sized: the samples are copied once and the buffer is never zero-filled first.
  std::vector<std::uint8_t> out;
  // One reservation covers the head and the samples, so the two inserts never reallocate.
  out.reserve(head.size() + frame.pixels.size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), frame.pixels.begin(), frame.pixels.end());
  return out;
}

}  // namespace decode
