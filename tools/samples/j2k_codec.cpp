/*
 * Encodes one grey image losslessly into a raw JPEG 2000 codestream and decodes such a codestream
 * back, both through OpenJPEG working on an in-memory byte buffer. The buffer and its position
 * live in a MemoryFile that the read, write, skip and seek callbacks share through the stream's
 * user data, so the file must outlive any stream built over it. Each OpenJPEG object is held by a
 * unique_ptr with its matching destroy function, so every early return frees what was already
 * made. The codec's first error message is caught in a string and appended to the failure text.
 */
#include "j2k_codec.hpp"

#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace samples {
namespace {

// A growable in-memory file for OpenJPEG's stream callbacks.
struct MemoryFile {
  // The codestream being written or read; writes grow it as needed.
  std::vector<std::uint8_t> bytes;
  // Offset of the next read or write; skips and seeks may move it past the end of bytes.
  std::size_t position = 0;
};

// Writes at the current position and grows the buffer when the write reaches past its end, so a
// seek beyond the end followed by a write leaves zero bytes in the gap; the whole size is always
// reported as written.
OPJ_SIZE_T write_memory(void* buffer, OPJ_SIZE_T size, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  if (file->position + size > file->bytes.size()) file->bytes.resize(file->position + size);
  std::memcpy(file->bytes.data() + file->position, buffer, size);
  file->position += size;
  return size;
}

OPJ_SIZE_T read_memory(void* buffer, OPJ_SIZE_T size, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  // At or past the end, the all-ones value tells OpenJPEG the stream is exhausted.
  if (file->position >= file->bytes.size()) return static_cast<OPJ_SIZE_T>(-1);
  // A short read returns only what is left: with 10 bytes remaining and size 64, n is 10 and the
  // next call hits the end test above.
  const std::size_t n = std::min<std::size_t>(size, file->bytes.size() - file->position);
  std::memcpy(buffer, file->bytes.data() + file->position, n);
  file->position += n;
  return n;
}

OPJ_OFF_T skip_memory(OPJ_OFF_T count, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  // Relative move; a target past the end is accepted here and only shows up at the next read.
  const auto target = static_cast<OPJ_OFF_T>(file->position) + count;
  // A move before the start is refused with -1.
  if (target < 0) return -1;
  file->position = static_cast<std::size_t>(target);
  return count;
}

// Absolute move; negative offsets fail, while offsets beyond the end are allowed as in
// skip_memory.
OPJ_BOOL seek_memory(OPJ_OFF_T offset, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  if (offset < 0) return OPJ_FALSE;
  file->position = static_cast<std::size_t>(offset);
  return OPJ_TRUE;
}

// Error handler that keeps only the first message received and strips its trailing newlines and
// spaces, so it reads cleanly after ": ".
void keep_message(const char* message, void* user) {
  auto* text = static_cast<std::string*>(user);
  if (text->empty()) *text = message;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
}

// Warnings and info messages are discarded.
void ignore_message(const char*, void*) {}

// These deleters let unique_ptr call the matching OpenJPEG destroy function on every exit path.
struct CodecDeleter {
  void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct StreamDeleter {
  void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};
struct ImageDeleter {
  void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};

// Builds an OpenJPEG stream over file, for reading when input is true and for writing otherwise,
// with a 65536-byte internal buffer.
std::unique_ptr<opj_stream_t, StreamDeleter> memory_stream(MemoryFile& file, bool input) {
  std::unique_ptr<opj_stream_t, StreamDeleter> stream(opj_stream_create(1 << 16, input ? OPJ_TRUE : OPJ_FALSE));
  if (!stream) return stream;
  // No free function is passed, so the stream never releases file; the caller keeps file alive
  // while the stream exists.
  opj_stream_set_user_data(stream.get(), &file, nullptr);
  // The declared length is the current buffer size: the whole codestream when decoding, zero for a
  // fresh output file.
  opj_stream_set_user_data_length(stream.get(), file.bytes.size());
  if (input) {
    opj_stream_set_read_function(stream.get(), read_memory);
  } else {
    opj_stream_set_write_function(stream.get(), write_memory);
  }
  opj_stream_set_skip_function(stream.get(), skip_memory);
  opj_stream_set_seek_function(stream.get(), seek_memory);
  return stream;
}

// Joins a context label with the codec's message, or gives the label alone when the codec reported
// nothing.
std::string failure(const char* what, const std::string& detail) {
  return detail.empty() ? std::string(what) : std::string(what) + ": " + detail;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_j2k_lossless(std::span<const std::uint16_t> samples, int rows, int columns,
                                                      int bits_stored) {
  // samples must hold exactly rows*columns values in row order; the product is formed in size_t so
  // it cannot overflow int.
  if (rows <= 0 || columns <= 0 ||
      samples.size() != static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns)) {
    return fail("JPEG 2000 encode: sample count does not match the image size");
  }
  // One unsigned component at full resolution (no subsampling) with bits_stored bits of precision.
  opj_image_cmptparm_t component{};
  component.dx = 1;
  component.dy = 1;
  component.w = static_cast<OPJ_UINT32>(columns);
  component.h = static_cast<OPJ_UINT32>(rows);
  component.prec = static_cast<OPJ_UINT32>(bits_stored);
  component.sgnd = 0;
  std::unique_ptr<opj_image_t, ImageDeleter> image(opj_image_create(1, &component, OPJ_CLRSPC_GRAY));
  if (!image) return fail("JPEG 2000 encode: cannot allocate the image");
  image->x0 = 0;
  image->y0 = 0;
  image->x1 = static_cast<OPJ_UINT32>(columns);
  image->y1 = static_cast<OPJ_UINT32>(rows);
  // Widens each 16-bit sample into the component's 32-bit data array, which opj_image_create
  // allocated at w*h entries.
  std::copy(samples.begin(), samples.end(), image->comps[0].data);

  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  // One layer with rate 0 and distortion allocation keeps all coded data, which with the
  // reversible wavelet makes the result lossless.
  parameters.tcp_numlayers = 1;
  parameters.tcp_rates[0] = 0;  // no rate limit: every bit plane kept
  parameters.cp_disto_alloc = 1;
  parameters.irreversible = 0;  // reversible 5/3 wavelet
  // No multi-component transform, since there is only one component.
  parameters.tcp_mct = 0;
  // Adds resolution levels while the shorter side, halved once per level, stays at least 8, up to
  // 6. For 512 the loop stops at the cap of 6; for 224 or 128 it stops at 5, because 224 >> 5 is 7
  // and 128 >> 5 is 4.
  int smallest = std::min(rows, columns), levels = 1;
  while (levels < 6 && (smallest >> levels) >= 8) ++levels;
  parameters.numresolution = levels;

  // Filled by keep_message with the codec's first error, if any.
  std::string error;
  std::unique_ptr<opj_codec_t, CodecDeleter> codec(opj_create_compress(OPJ_CODEC_J2K));
  if (!codec) return fail("JPEG 2000 encode: cannot create the encoder");
  opj_set_error_handler(codec.get(), keep_message, &error);
  opj_set_warning_handler(codec.get(), ignore_message, nullptr);
  opj_set_info_handler(codec.get(), ignore_message, nullptr);
  if (!opj_setup_encoder(codec.get(), &parameters, image.get())) return fail(failure("JPEG 2000 encoder setup", error));

  // file is declared before stream so that it is destroyed after the stream that points at it.
  MemoryFile file;
  auto stream = memory_stream(file, false);
  if (!stream) return fail("JPEG 2000 encode: cannot create the output stream");
  // Start, encode and end must run in this order; the short-circuit skips the later steps once one
  // fails.
  if (!opj_start_compress(codec.get(), image.get(), stream.get()) || !opj_encode(codec.get(), stream.get()) ||
      !opj_end_compress(codec.get(), stream.get())) {
    return fail(failure("JPEG 2000 encode", error));
  }
  // The buffer now holds the complete codestream and is moved out, not copied.
  return std::move(file.bytes);
}

// Decodes the whole codestream and returns its first component as 32-bit samples together with the
// header's size, precision, sign and component count.
Result<J2kImage> decode_j2k(std::span<const std::uint8_t> codestream) {
  MemoryFile file;
  // Copied into a MemoryFile so that the same callbacks serve reading.
  file.bytes.assign(codestream.begin(), codestream.end());
  auto stream = memory_stream(file, true);
  if (!stream) return fail("JPEG 2000 decode: cannot create the input stream");
  std::unique_ptr<opj_codec_t, CodecDeleter> codec(opj_create_decompress(OPJ_CODEC_J2K));
  if (!codec) return fail("JPEG 2000 decode: cannot create the decoder");
  std::string error;
  opj_set_error_handler(codec.get(), keep_message, &error);
  opj_set_warning_handler(codec.get(), ignore_message, nullptr);
  opj_set_info_handler(codec.get(), ignore_message, nullptr);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (!opj_setup_decoder(codec.get(), &parameters)) return fail(failure("JPEG 2000 decoder setup", error));
  // opj_read_header allocates the image; ownership is taken only once the call succeeds.
  opj_image_t* raw = nullptr;
  if (!opj_read_header(stream.get(), codec.get(), &raw)) return fail(failure("JPEG 2000 header", error));
  std::unique_ptr<opj_image_t, ImageDeleter> image(raw);
  if (!opj_decode(codec.get(), stream.get(), image.get()) || !opj_end_decompress(codec.get(), stream.get())) {
    return fail(failure("JPEG 2000 decode", error));
  }
  // Rejects images with no component or no decoded sample data.
  if (image->numcomps < 1 || !image->comps[0].data) return fail("JPEG 2000 decode: no image component");
  const opj_image_comp_t& c = image->comps[0];
  J2kImage out;
  out.rows = static_cast<int>(c.h);
  out.columns = static_cast<int>(c.w);
  out.precision = static_cast<int>(c.prec);
  out.is_signed = c.sgnd != 0;
  // The total component count is reported even though only the first component's samples are
  // copied, so a caller can tell a multi-component image apart.
  out.components = static_cast<int>(image->numcomps);
  // Copies w*h values in row order; a 256 x 224 image yields 57344 samples.
  out.samples.assign(c.data, c.data + static_cast<std::size_t>(c.w) * c.h);
  return out;
}

}  // namespace samples
