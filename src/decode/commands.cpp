#include "decode/commands.hpp"

// Placeholder bodies until the native decoder lands; each answers with a clear rejection.
namespace decode {

namespace {
DecodeError not_yet() { return DecodeError{"decode", "native decoding is not available in this build"}; }
}  // namespace

Result<std::vector<std::uint8_t>, DecodeError> decode_frame_with_pixels(const std::string&, std::uint32_t,
                                                                        const DebugSettings&, const AllowedPaths&,
                                                                        const AppHandle&) {
  return tl::unexpected(not_yet());
}

Result<nlohmann::ordered_json, DecodeError> decode_frame(const std::string&, std::uint32_t, const DebugSettings&,
                                                         DecodeStore&, const AllowedPaths&, const AppHandle&) {
  return tl::unexpected(not_yet());
}

Result<std::vector<std::uint8_t>, DecodeError> take_decoded_frame(const std::string&, DecodeStore&) {
  return tl::unexpected(not_yet());
}

}  // namespace decode
