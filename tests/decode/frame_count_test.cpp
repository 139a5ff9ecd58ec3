// Number of Frames as real files carry it: a text that is no count of frames ("1A" in a dose
// grid, "2.5", "-3", "0", nothing) is one frame, any count is bounded by what the pixel data holds,
// and pixel data that holds no whole frame refuses every index.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "decode/commands.hpp"
#include "decode_test_support.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using decode_test::split_reply;

struct FrameCountCase {
  std::string label;
  std::optional<std::string> number_of_frames;  // none: the element is left out
  std::uint32_t frames_written;
  std::uint32_t frames_decodable;
  std::string transfer_syntax = fixture::uid::kExplicitLittle;
  std::uint16_t bits = 16;
};

// Builds the expected refusal text; the first test passes frames_decodable as both the index and
// the count, so "3" over two written frames expects "Requested frame 2 but dataset only has 2
// frame(s)."
std::string refusal(std::uint32_t index, std::uint32_t frames) {
  return "Requested frame " + std::to_string(index) + " but dataset only has " + std::to_string(frames) + " frame(s).";
}

// Each case checks that every index below frames_decodable decodes to the written samples, and
// that the next index is refused at frame extraction.
TEST(NumberOfFrames, TextsThatAreNoCountAreOneFrameAndThePixelDataBoundsEveryCount) {
  const std::vector<FrameCountCase> cases = {
      {"absent", std::nullopt, 1, 1},
      {"empty", "", 1, 1},
      {"negative", "-3", 1, 1},
      {"zero", "0", 1, 1},
      {"fractional", "2.5", 1, 1},
      {"not a number", "1A", 1, 1},
      {"dose grid with letters", "1A", 1, 1, fixture::uid::kExplicitLittle, 32},
      {"more than the pixel data holds", "3", 2, 2},
      {"fewer than the pixel data holds", "2", 3, 2},
      {"plus sign", "+2", 2, 2},
      {"beyond 32 bits", "4294967296", 2, 2},
      {"big endian, not a number", "1A", 1, 1, fixture::uid::kExplicitBig},
      {"JPEG 2000, negative", "-3", 1, 1, fixture::uid::kJ2kLossless},
      {"JPEG 2000, more than its fragments", "3", 2, 2, fixture::uid::kJ2kLossless},
      {"encapsulated uncompressed, fractional", "2.5", 1, 1, fixture::uid::kEncapsulatedUncompressed},
  };
  TempDir tmp;
  FakeApp app;
  // The allowed root is the canonical temporary directory, and every fixture is written under it.
  auto root = std::filesystem::canonical(tmp.path());
  app.data_dir = root / "appdata";
  AllowedPaths allowed;
  allowed.add_root(root);
  DebugSettings settings;
  // Starting at 100 and rising once per case, the seed gives each fixture its own file name and
  // sample values.
  std::uint32_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixture::Spec spec;
    spec.name = "frames-" + std::to_string(seed);
    spec.seed = seed++;
    spec.transfer_syntax = c.transfer_syntax;
    spec.bits_allocated = c.bits;
    // A 32-bit case stores 31 bits; every other width stores all its allocated bits.
    spec.bits_stored = c.bits == 32 ? 31 : c.bits;
    spec.frames = c.frames_written;
    spec.number_of_frames = c.number_of_frames;
    std::filesystem::path file;
    auto built = decode_test::write_fixture(root, spec, &file);
    // Compares the decoded pixels with the samples the fixture wrote for that frame. If
    // frames_decodable ever exceeded frames_written, at() would throw rather than compare.
    for (std::uint32_t f = 0; f < c.frames_decodable; ++f) {
      auto r = decode::decode_frame_with_pixels(file.string(), f, settings, allowed, app);
      ASSERT_TRUE(r) << "frame " << f << ": " << r.error().stage << " " << r.error().message;
      EXPECT_EQ(split_reply(*r).pixels, built.frames.at(f)) << "frame " << f;
    }
    // One past the last decodable index. For "fewer than the pixel data holds", "2" over three
    // written frames decodes frames 0 and 1 and refuses 2, so the stated count limits the frames
    // even when the pixel data holds more.
    auto beyond = decode::decode_frame_with_pixels(file.string(), c.frames_decodable, settings, allowed, app);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().stage, "frame-extraction");
    EXPECT_EQ(beyond.error().message, refusal(c.frames_decodable, c.frames_decodable));
  }
}

// Whatever Number of Frames says, pixel data too short for one frame is no image.
TEST(NumberOfFrames, PixelDataThatHoldsNoFrameStaysARefusal) {
  TempDir tmp;
  FakeApp app;
  auto root = std::filesystem::canonical(tmp.path());
  app.data_dir = root / "appdata";
  AllowedPaths allowed;
  allowed.add_root(root);
  DebugSettings settings;
  // Absent, non-numeric, zero and a plain count all meet the same short pixel data, and each must
  // refuse index 0 as a dataset of zero frames.
  for (std::optional<std::string> text : {std::optional<std::string>(), std::optional<std::string>("1A"),
                                          std::optional<std::string>("0"), std::optional<std::string>("4")}) {
    SCOPED_TRACE(text.value_or("(absent)"));
    fixture::Spec spec;
    spec.name = "frames-none-" + text.value_or("absent");
    spec.number_of_frames = text;
    // HugeDimensions makes one frame larger than the pixel data written for it.
    spec.damage = fixture::Damage::HugeDimensions;
    std::filesystem::path file;
    decode_test::write_fixture(root, spec, &file);
    auto r = decode::decode_frame_with_pixels(file.string(), 0, settings, allowed, app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, "frame-extraction");
    EXPECT_EQ(r.error().message, refusal(0, 0));
  }
}

}  // namespace
