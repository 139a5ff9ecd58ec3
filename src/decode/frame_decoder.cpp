#include "decode/frame_decoder.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <fmt/format.h>

#include <optional>

#include "common/utf8.hpp"
#include "decode/dataset_values.hpp"
#include "decode/frame_extraction.hpp"
#include "decode/j2k_decoder.hpp"
#include "decode/text_util.hpp"
#include "decode/transfer_syntax.hpp"

namespace decode {

namespace {

// Bytes of one native frame. 4:2:2 colour stores two samples per pixel on average.
Result<std::uint64_t> native_frame_size(const DecodedFrame& f) {
  if (f.bits_allocated == 0 || f.bits_allocated % 8 != 0) {
    return fail(fmt::format("Bits Allocated {} is not supported", f.bits_allocated));
  }
  std::uint64_t samples = f.samples_per_pixel;
  if (f.samples_per_pixel == 3 &&
      (f.photometric_interpretation == "YBR_FULL_422" || f.photometric_interpretation == "YBR_PARTIAL_422")) {
    samples = 2;
  }
  return static_cast<std::uint64_t>(f.rows) * f.cols * samples * (f.bits_allocated / 8u);
}

// A file without a Transfer Syntax UID (or without meta information) is Implicit VR Little
// Endian, as the standard's default and the toolkits have it.
const std::string& decode_syntax(const ParsedFile& file) {
  static const std::string implicit_little_endian = "1.2.840.10008.1.2";
  return file.transfer_syntax_uid().empty() ? implicit_little_endian : file.transfer_syntax_uid();
}

// How many frames the pixel data itself can hold (none when it cannot be told before decoding):
// native data its length over one frame's size, encapsulated data one frame per fragment at most.
Result<std::optional<std::uint64_t>> frames_held(const ParsedFile& file, const DecodedFrame& f) {
  DcmDataset& ds = file.dataset();
  switch (classify_transfer_syntax(decode_syntax(file))) {
    case SyntaxKind::Native: {
      auto size = native_frame_size(f);
      auto length = native_pixel_length(ds);
      if (!size || *size == 0 || !length) return std::optional<std::uint64_t>();
      return std::optional<std::uint64_t>(*length / *size);
    }
    case SyntaxKind::EncapsulatedUncompressed:
    case SyntaxKind::Jpeg2000:
    case SyntaxKind::Undecodable: {
      auto count = fragment_count(ds);
      if (!count) return std::optional<std::uint64_t>();
      // Every fragment costs at least its 8-byte item header in the file.
      auto file_size = static_cast<std::uint64_t>(file.identity_at_open().size);
      if (*count > file_size / 8) {
        return fail(
            fmt::format("the pixel data lists {} fragments, more than a file of {} bytes can hold", *count, file_size));
      }
      return std::optional<std::uint64_t>(*count);
    }
    case SyntaxKind::Unreadable:
      break;
  }
  return std::optional<std::uint64_t>();
}

Result<std::vector<std::uint8_t>> decode_pixels(const ParsedFile& file, const DecodedFrame& f, std::uint32_t index,
                                                std::uint32_t frame_count, std::uint16_t bits_stored) {
  DcmDataset& ds = file.dataset();
  const std::string& ts = decode_syntax(file);
  switch (classify_transfer_syntax(ts)) {
    case SyntaxKind::Native: {
      auto size = native_frame_size(f);
      if (!size) return fail(size.error());
      return extract_native_frame(ds, index, *size, f.bits_allocated);
    }
    case SyntaxKind::EncapsulatedUncompressed: {
      auto size = native_frame_size(f);
      if (!size) return fail(size.error());
      auto bytes = extract_encapsulated_frame(ds, index, frame_count, FrameStartMarker::None);
      if (!bytes) return bytes;
      // A fragment holds the frame plus at most the one pad byte that keeps its length even.
      if (bytes->size() < *size || bytes->size() > *size + 1) {
        return fail(fmt::format("the fragment holds {} bytes, the frame needs {}", bytes->size(), *size));
      }
      bytes->resize(static_cast<std::size_t>(*size));
      return bytes;
    }
    case SyntaxKind::Jpeg2000: {
      auto codestream = extract_encapsulated_frame(ds, index, frame_count, FrameStartMarker::Jpeg2000);
      if (!codestream) return codestream;
      return decode_j2k_frame(*codestream, FrameGeometry{f.rows, f.cols, f.samples_per_pixel, f.bits_allocated,
                                                         bits_stored, f.pixel_representation});
    }
    case SyntaxKind::Undecodable:
    case SyntaxKind::Unreadable:
      break;
  }
  return fail(fmt::format("no decoder for transfer syntax {}", ts));
}

}  // namespace

Result<DecodedFrame, DecodeError> decode_frame_from_object(const ParsedFile& file, std::uint32_t frame_index,
                                                           const std::filesystem::path& canonical) {
  DcmDataset& ds = file.dataset();
  DecodedFrame f;
  QUILLORA_TRY(rows, required_u16(ds, DCM_Rows, "Rows"));
  QUILLORA_TRY(cols, required_u16(ds, DCM_Columns, "Columns"));
  QUILLORA_TRY(bits, required_u16(ds, DCM_BitsAllocated, "Bits Allocated"));
  f.rows = rows;
  f.cols = cols;
  f.bits_allocated = bits;
  f.pixel_representation = get_u16(ds, DCM_PixelRepresentation).value_or(0);
  f.samples_per_pixel = get_u16(ds, DCM_SamplesPerPixel).value_or(1);
  f.planar_configuration = get_u16(ds, DCM_PlanarConfiguration).value_or(0);
  // A text that is not UTF-8 could not be written as JSON later; such bytes become U+FFFD.
  f.photometric_interpretation = utf8::lossy(get_text(ds, DCM_PhotometricInterpretation).value_or("MONOCHROME2"));

  std::uint32_t declared_frames = declared_frame_count(ds);
  // A header may claim far more frames than its pixel data holds; the data decides, and pixel data
  // that holds no whole frame at all is a clear refusal of every index.
  auto held = frames_held(file, f);
  if (!held) {
    return fail(DecodeError{
        "decode", fmt::format("Failed to decode frame {} from {}: {}", frame_index, canonical.string(), held.error())});
  }
  std::uint32_t frame_count = declared_frames;
  if (*held && **held < frame_count) frame_count = static_cast<std::uint32_t>(**held);
  if (frame_index >= frame_count) {
    return fail(DecodeError{"frame-extraction", fmt::format("Requested frame {} but dataset only has {} frame(s).",
                                                            frame_index, frame_count)});
  }
  // Refused before any of the frame's samples are read or decoded.
  if (!within_display_bound(rows, cols)) return fail(frame_too_large_error(rows, cols));

  auto pixels = decode_pixels(file, f, frame_index, frame_count, get_u16(ds, DCM_BitsStored).value_or(0));
  if (!pixels) {
    return fail(DecodeError{"decode", fmt::format("Failed to decode frame {} from {}: {}", frame_index,
                                                  canonical.string(), pixels.error())});
  }
  f.pixels = std::move(*pixels);
  f.pixel_data_length = f.pixels.size();

  f.window_center = get_first_f64(ds, DCM_WindowCenter);
  f.window_width = get_first_f64(ds, DCM_WindowWidth);
  f.rescale_slope = get_first_f64(ds, DCM_RescaleSlope);
  f.rescale_intercept = get_first_f64(ds, DCM_RescaleIntercept);
  return f;
}

}  // namespace decode
