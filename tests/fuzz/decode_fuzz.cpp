// libFuzzer target for the parse-and-decode path: the input is a file's bytes, parsed through the
// same descriptor reader as a file on disk, and every frame it claims (up to four) is decoded.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "decode/dicom_file.hpp"
#include "decode/frame_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  auto file = decode::parse_dicom_descriptor(fd);
  ::close(fd);
  if (!file) return 0;
  for (std::uint32_t frame = 0; frame < 4; ++frame) {
    auto decoded = decode::decode_frame_from_object(**file, frame, "/fuzz/input.dcm");
    if (!decoded) break;
    // The frame must hold exactly what it says it holds.
    if (decoded->pixels.size() != decoded->pixel_data_length) __builtin_trap();
  }
  return 0;
}
