// libFuzzer target for the backend's walk to the Pixel Data of a header probe: whatever the bytes,
// the walk ends, reads nothing outside them, and any offset it gives lies inside them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "scan/header_batch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so that a read past the end is a heap overflow.
  auto* bytes = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
  for (std::size_t i = 0; i < size; ++i) bytes[i] = data[i];
  auto offset = scan::pixel_data_value_offset(std::span<const std::uint8_t>(bytes, size));
  if (offset && *offset > size) std::abort();
  std::free(bytes);
  return 0;
}
