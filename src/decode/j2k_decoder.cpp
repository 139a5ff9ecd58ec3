/*
 * Decodes one JPEG 2000 or HTJ2K frame held in memory through OpenJPEG and returns its samples
 * interleaved, little endian, bits_allocated / 8 bytes each. The codestream reaches OpenJPEG
 * through a MemorySource and three stream callbacks that read, skip and seek within one span, and
 * OpenJPEG's error messages land in a local string through keep_error. The steps run in a fixed
 * order: create and set up the codec, attach the stream, read the header, check it against the
 * FrameGeometry, decode, check the result, then sign-adjust and pack each component. A
 * process-wide atomic sets how many threads each new codec may use.
 */
#include "decode/j2k_decoder.hpp"

#include <fmt/format.h>
#include <openjpeg.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

namespace decode {

namespace {

// The cursor the stream callbacks share: `pos` counts the bytes already consumed and is kept
// between 0 and data.size().
struct MemorySource {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
};

// Copies up to n bytes from the cursor and advances it. A short read at the tail returns what is
// left (10 when 10 remain), and a read that starts at the end returns (OPJ_SIZE_T)-1, which
// OpenJPEG's stream treats as the end of the data.
OPJ_SIZE_T source_read(void* buffer, OPJ_SIZE_T n, void* user) {
  auto* src = static_cast<MemorySource*>(user);
  if (src->pos >= src->data.size()) return static_cast<OPJ_SIZE_T>(-1);
  std::size_t take = std::min<std::size_t>(n, src->data.size() - src->pos);
  std::memcpy(buffer, src->data.data() + src->pos, take);
  src->pos += take;
  return take;
}

// Relative move. A backward skip either lands inside the data or fails with -1 and leaves pos
// unchanged; a forward skip stops at the end and reports the distance actually moved: with 100
// bytes and pos 90, a skip of 20 moves to 100 and returns 10.
OPJ_OFF_T source_skip(OPJ_OFF_T n, void* user) {
  auto* src = static_cast<MemorySource*>(user);
  if (n < 0) {
    auto back = static_cast<std::size_t>(-n);
    if (back > src->pos) return -1;
    src->pos -= back;
    return n;
  }
  std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), src->data.size() - src->pos);
  src->pos += take;
  return static_cast<OPJ_OFF_T>(take);
}

// Absolute move. Any offset from 0 to data.size() is accepted, the end included, so a later read
// just reports end of data; a negative or larger offset is refused without moving.
OPJ_BOOL source_seek(OPJ_OFF_T n, void* user) {
  auto* src = static_cast<MemorySource*>(user);
  if (n < 0 || static_cast<std::size_t>(n) > src->data.size()) return OPJ_FALSE;
  src->pos = static_cast<std::size_t>(n);
  return OPJ_TRUE;
}

// Keeps only the first error OpenJPEG reports, with its trailing newlines stripped; later errors
// of the same decode are dropped.
void keep_error(const char* msg, void* user) {
  auto* last = static_cast<std::string*>(user);
  if (last->empty() && msg != nullptr) {
    *last = msg;
    while (!last->empty() && (last->back() == '\n' || last->back() == '\r')) last->pop_back();
  }
}

// Warnings and info output are discarded.
void ignore_message(const char*, void*) {}

// OpenJPEG keeps every component as 32-bit integers while it decodes; this bounds what one
// (possibly lying) codestream may make it allocate.
constexpr std::uint64_t kMaxDecodeWorkBytes = 4ull << 30;

}  // namespace

namespace {
// Measured on a 512x512 16-bit frame, one thread decodes a frame faster than two or four (HTJ2K
// and JPEG 2000 alike), and as many frames at once as there are decode helpers go faster too:
// the helpers already decode frames side by side.
std::atomic<int> g_decode_threads{1};
}  // namespace

// Read without a lock; a change made by set_j2k_decode_threads applies to codecs created after it.
int j2k_decode_threads() { return g_decode_threads.load(); }

void set_j2k_decode_threads(int threads) {
  // A build without OpenJPEG thread support stays at one; otherwise the count is clamped, so 0
  // becomes 1 and 64 becomes 16.
  g_decode_threads = opj_has_thread_support() ? std::clamp(threads, 1, 16) : 1;
}

Result<std::vector<std::uint8_t>> decode_j2k_frame(std::span<const std::uint8_t> data, const FrameGeometry& g) {
  // Only whole-byte sample sizes can be packed below, so any other Bits Allocated is refused
  // before decoding starts.
  if (g.bits_allocated != 8 && g.bits_allocated != 16 && g.bits_allocated != 32) {
    return fail(fmt::format("Bits Allocated {} is not supported for JPEG 2000 samples", g.bits_allocated));
  }
  if (data.size() < 4) return fail("the JPEG 2000 codestream is empty");
  // The JP2 file form is told apart from a bare codestream by fixed leading bytes, which are only
  // read when at least 12 bytes are present; anything else is decoded as a J2K codestream.
  bool jp2 = data.size() >= 12 && data[3] == 0x0C && data[4] == 'j' && data[5] == 'P';
  // `error` is declared before the codec so it outlives it, because keep_error writes through its
  // address until the codec is destroyed.
  std::string error;

  std::unique_ptr<opj_codec_t, decltype(&opj_destroy_codec)> codec(
      opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K), opj_destroy_codec);
  if (!codec) return fail("OpenJPEG could not create a decoder");
  opj_set_error_handler(codec.get(), keep_error, &error);
  opj_set_warning_handler(codec.get(), ignore_message, nullptr);
  opj_set_info_handler(codec.get(), ignore_message, nullptr);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  if (!opj_setup_decoder(codec.get(), &params)) return fail("OpenJPEG could not set up the decoder");
  // Threads are set only when the count is above one, so the usual count of one leaves OpenJPEG at
  // its default.
  if (j2k_decode_threads() > 1) opj_codec_set_threads(codec.get(), j2k_decode_threads());

  // `source` is declared before the stream and so is destroyed after it. The stream holds its
  // address with no free function, because it lives on this stack.
  MemorySource source{data, 0};
  std::unique_ptr<opj_stream_t, decltype(&opj_stream_destroy)> stream(opj_stream_create(1 << 20, OPJ_TRUE),
                                                                      opj_stream_destroy);
  opj_stream_set_read_function(stream.get(), source_read);
  opj_stream_set_skip_function(stream.get(), source_skip);
  opj_stream_set_seek_function(stream.get(), source_seek);
  opj_stream_set_user_data(stream.get(), &source, nullptr);
  opj_stream_set_user_data_length(stream.get(), data.size());

  opj_image_t* raw_image = nullptr;
  // When the header read fails, raw_image is not yet owned by the unique_ptr, so it is destroyed
  // by hand.
  if (!opj_read_header(stream.get(), codec.get(), &raw_image)) {
    opj_image_destroy(raw_image);
    return fail("JPEG 2000 header: " + (error.empty() ? std::string("not a codestream") : error));
  }
  std::unique_ptr<opj_image_t, decltype(&opj_image_destroy)> image(raw_image, opj_image_destroy);

  std::uint32_t width = image->x1 - image->x0;
  std::uint32_t height = image->y1 - image->y0;
  // The codestream must match the data set exactly in width, height and component count; a
  // mismatch is refused before the costly decode.
  if (image->numcomps != g.samples_per_pixel || width != g.cols || height != g.rows) {
    return fail(fmt::format("the codestream holds {}x{} with {} component(s), the data set says {}x{} with {}", width,
                            height, image->numcomps, g.cols, g.rows, g.samples_per_pixel));
  }
  // Bounds OpenJPEG's 32-bit-per-sample buffers before decoding. One component of 32768 x 32768 is
  // 4 GiB, exactly the limit, and is still accepted; one more row is refused. The product is
  // formed in 64 bits so it cannot wrap.
  if (static_cast<std::uint64_t>(width) * height * image->numcomps * 4 > kMaxDecodeWorkBytes) {
    return fail("the frame is too large to decode");
  }
  for (OPJ_UINT32 c = 0; c < image->numcomps; ++c) {
    const auto& comp = image->comps[c];
    // Every component must be at full resolution, because the packing below reads width x height
    // samples from each one.
    if (comp.dx != 1 || comp.dy != 1) return fail("subsampled JPEG 2000 components are not supported");
    // A precision above Bits Allocated would not fit the output sample, and a zero precision is
    // refused too.
    if (comp.prec == 0 || comp.prec > g.bits_allocated) {
      return fail(fmt::format("component {} has {} bits, more than Bits Allocated {}", c, comp.prec, g.bits_allocated));
    }
  }

  if (!opj_decode(codec.get(), stream.get(), image.get()) || !opj_end_decompress(codec.get(), stream.get())) {
    return fail("JPEG 2000 decode: " + (error.empty() ? std::string("the codestream is damaged") : error));
  }
  for (OPJ_UINT32 c = 0; c < image->numcomps; ++c) {
    // A decode can report success yet leave a component unallocated or at another size. Each
    // component is checked again because the loops below read exactly width x height samples from
    // it.
    if (image->comps[c].data == nullptr || image->comps[c].w != width || image->comps[c].h != height) {
      return fail("JPEG 2000 decode produced an incomplete image");
    }
  }

  std::size_t pixels = static_cast<std::size_t>(width) * height;
  std::size_t comps = image->numcomps;
  std::size_t bytes = g.bits_allocated / 8u;
  // Interleaved output: pixel i of component c starts at byte (i x comps + c) x bytes.
  std::vector<std::uint8_t> out(pixels * comps * bytes);
  for (std::size_t c = 0; c < comps; ++c) {
    const auto& comp = image->comps[c];
    bool data_set_signed = g.pixel_representation == 1;
    // `comp` is a const reference, but comp.data points into OpenJPEG's buffer, so the samples are
    // rewritten in place there before they are packed.
    if ((comp.sgnd != 0) != data_set_signed) {
      // Some encoders mark signed samples as unsigned (or the reverse); the reference decoders then
      // read the stored bits as the data set says, sign-extended from Bits Stored.
      unsigned bits = g.bits_stored >= 1 && g.bits_stored <= g.bits_allocated ? g.bits_stored : comp.prec;
      bits = std::min(bits, 32u);
      std::uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << bits) - 1;
      std::uint32_t sign = std::uint32_t{1} << (bits - 1);
      for (std::size_t i = 0; i < pixels; ++i) {
        std::uint32_t u = static_cast<std::uint32_t>(comp.data[i]) & mask;
        // Worked for 12 bits: a stored 0xFFF read as signed gives (0xFFF ^ 0x800) - 0x800 =
        // 0xFFFFFFFF, which is -1; a stored -1 read as unsigned is masked to 0xFFF, which is 4095.
        comp.data[i] = data_set_signed ? static_cast<OPJ_INT32>((u ^ sign) - sign) : static_cast<OPJ_INT32>(u);
      }
    }
    const OPJ_INT32* src = comp.data;
    // With 3 components of 2 bytes each the stride is 6, so component 1 is written at offsets 2,
    // 8, 14 and so on.
    std::uint8_t* dst = out.data() + c * bytes;
    std::size_t stride = comps * bytes;
    if (bytes == 2) {
      for (std::size_t i = 0; i < pixels; ++i, dst += stride) {
        // Only the low 16 bits are kept, least significant byte first, so signed samples keep
        // their two's complement form.
        auto v = static_cast<std::uint32_t>(src[i]);
        dst[0] = static_cast<std::uint8_t>(v);
        dst[1] = static_cast<std::uint8_t>(v >> 8);
      }
    } else if (bytes == 1) {
      // 8-bit samples keep only the low byte.
      for (std::size_t i = 0; i < pixels; ++i, dst += stride) dst[0] = static_cast<std::uint8_t>(src[i]);
    } else {
      // The remaining case is 32-bit, written as four bytes, least significant first.
      for (std::size_t i = 0; i < pixels; ++i, dst += stride) {
        auto v = static_cast<std::uint32_t>(src[i]);
        for (std::size_t b = 0; b < 4; ++b) dst[b] = static_cast<std::uint8_t>(v >> (8 * b));
      }
    }
  }
  return out;
}

}  // namespace decode
