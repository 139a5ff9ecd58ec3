#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Files made to attack a DICOM reader, written byte by byte (no toolkit, so nothing tidies them):
// the shapes that once stopped the program. Tests, the fuzz corpus and the end-to-end run use them.
namespace crafted {

struct File {
  std::string name;  // file name, "<name>.dcm"
  std::vector<std::uint8_t> bytes;
};

// An 8x8 16-bit native image whose data set also holds `levels` sequences nested inside one
// another, each of undefined length, before or after the Pixel Data.
std::vector<std::uint8_t> deep_nesting(std::size_t levels, bool after_pixel_data);

// A JPEG 2000 file whose pixel data is an empty offset table, `fragments` empty fragments, then
// one fragment that opens like a codestream (and is not one).
std::vector<std::uint8_t> many_empty_fragments(std::size_t fragments);

// An 8x8 16-bit native image whose Number of Frames claims `claimed` frames.
std::vector<std::uint8_t> frames_beyond_data(const std::string& claimed);

// A plain 8x8 16-bit native image (a ramp), to show that the program still opens normal files.
std::vector<std::uint8_t> normal_image();

// The set written by `qcrafted <dir>`: every shape above in its own series of one study.
std::vector<File> attack_set();

inline constexpr const char* kStudyUid = "1.2.826.0.1.3680043.10.1511.17.1";

}  // namespace crafted
