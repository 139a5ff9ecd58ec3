#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/decode_error.hpp"
#include "common/result.hpp"
#include "decode/decoded_frame.hpp"

// Any thread; the decode commands build replies on the worker that ran the decode.
namespace decode {

// The byte reply of "decode_frame_with_pixels": the metadata's length N as u32 little endian, N
// bytes of compact JSON (DecodeFrameMetadata without "decodeId"), then exactly the samples. Built
// in one allocation of its final size.
Result<std::vector<std::uint8_t>, DecodeError> build_decode_frame_with_pixels_response(const DecodedFrame& frame);

// The part of that reply before the samples: the length and the metadata.
Result<std::string, DecodeError> decode_frame_reply_head(const DecodedFrame& frame);

}  // namespace decode
