// Every file of the standard fixture set through the command body: decodable frames must deliver
// the source image sample for sample (within the stated tolerance for lossy codestreams), and
// the frame after them, or the failing frame, must fail with the documented stage and message.

#include <gtest/gtest.h>

#include <algorithm>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <sys/stat.h>

#include "decode/cache_key.hpp"
#include "decode/commands.hpp"
#include "decode/dataset_values.hpp"
#include "decode/decode_cache.hpp"
#include "decode/dicom_file.hpp"
#include "decode_test_support.hpp"
#include "parsed_key.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/temp_dir.hpp"

namespace fixture {
// Names the fixture in failure reports instead of dumping its bytes.
void PrintTo(const Entry& entry, std::ostream* out) { *out << entry.spec.name; }
}  // namespace fixture

namespace {

using decode_test::split_reply;

// Each parameter is one standard fixture entry, holding its spec and the expected outcome.
class StandardFixture : public ::testing::TestWithParam<fixture::Entry> {};

// Counts .raw and .json files directly in the cache folder; a missing folder sets ec and yields
// zero, so the count before any decode is 0.
std::size_t cache_files(const std::filesystem::path& cache_dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(cache_dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    auto ext = it->path().extension();
    if (ext == ".raw" || ext == ".json") ++n;
  }
  return n;
}

TEST_P(StandardFixture, DecodesOrFailsAsDocumented) {
  const auto& entry = GetParam();
  TempDir tmp;
  FakeApp app;
  app.data_dir = tmp.path() / "appdata";
  AllowedPaths allowed;
  // The root is canonicalised before it is allowed, so the canonical fixture path below falls
  // within it.
  allowed.add_root(std::filesystem::canonical(tmp.path()));
  std::filesystem::path file;
  auto built = decode_test::write_fixture(tmp.path(), entry.spec, &file);
  std::string path = std::filesystem::canonical(file).string();
  DebugSettings settings;

  const auto& s = entry.spec;
  // Whole bytes per sample, the width max_sample_difference reads samples at.
  std::size_t bytes = s.bits_allocated / 8u;
  // Frames 0 to decodable_frames - 1 must decode: with decodable_frames 3, frames 0, 1 and 2 are
  // checked here and frame 3 is probed below.
  for (std::uint32_t f = 0; f < entry.expect.decodable_frames; ++f) {
    auto reply = decode::decode_frame_with_pixels(path, f, settings, allowed, app);
    ASSERT_TRUE(reply) << "frame " << f << ": " << reply.error().stage << " " << reply.error().message;
    auto parts = split_reply(*reply);
    ASSERT_TRUE(parts.well_formed) << parts.header_text;
    // The header must begin with rows, so key order is part of the check, which ordered_json
    // keeps.
    EXPECT_EQ(parts.header.begin().key(), "rows");
    EXPECT_EQ(parts.header["rows"], s.rows);
    EXPECT_EQ(parts.header["cols"], s.cols);
    EXPECT_EQ(parts.header["bitsAllocated"], s.bits_allocated);
    EXPECT_EQ(parts.header["pixelRepresentation"], s.pixel_representation);
    EXPECT_EQ(parts.header["samplesPerPixel"], s.samples_per_pixel);
    // Single-sample images expect planarConfiguration 0 whatever the spec holds.
    EXPECT_EQ(parts.header["planarConfiguration"], s.samples_per_pixel > 1 ? s.planar_configuration : 0);
    // A spec that leaves out the photometric interpretation expects MONOCHROME2 in the reply.
    EXPECT_EQ(parts.header["photometricInterpretation"], s.omit_photometric ? "MONOCHROME2" : s.photometric);
    const auto& expected = built.frames.at(f);
    ASSERT_EQ(parts.pixels.size(), expected.size()) << "frame " << f;
    // Lossless fixtures must match byte for byte, reporting the first differing offset; lossy ones
    // may differ per sample by at most the built tolerance, read as signed when
    // pixel_representation is 1.
    if (built.tolerance == 0) {
      auto mismatch = std::mismatch(parts.pixels.begin(), parts.pixels.end(), expected.begin());
      EXPECT_TRUE(mismatch.first == parts.pixels.end())
          << "frame " << f << " differs at byte " << (mismatch.first - parts.pixels.begin());
    } else {
      EXPECT_LE(decode_test::max_sample_difference(parts.pixels, expected, bytes, s.pixel_representation == 1),
                built.tolerance);
    }
  }

  // An empty expected stage means every frame decodes, so only the out-of-range request remains to
  // test.
  if (entry.expect.stage.empty()) {
    // One past the last frame is always refused before any pixel is touched.
    auto beyond = decode::decode_frame_with_pixels(path, entry.expect.decodable_frames, settings, allowed, app);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().stage, "frame-extraction");
    EXPECT_EQ(beyond.error().message, "Requested frame " + std::to_string(entry.expect.decodable_frames) +
                                          " but dataset only has " + std::to_string(entry.expect.decodable_frames) +
                                          " frame(s).");
    return;
  }
  // Cache files are counted before the failing decode so any write it makes shows as a change.
  std::size_t cached_before = cache_files(app.data_dir / "decode-cache");
  auto failed = decode::decode_frame_with_pixels(path, entry.expect.failing_frame, settings, allowed, app);
  ASSERT_FALSE(failed) << "expected a failure";
  EXPECT_EQ(failed.error().stage, entry.expect.stage);
  // rfind at position 0 is a prefix test: the message must start with message_start.
  EXPECT_EQ(failed.error().message.rfind(entry.expect.message_start, 0), 0u) << failed.error().message;
  // Only failures whose expected message starts with the decode text are checked for the file's
  // path.
  if (entry.expect.message_start.rfind("Failed to decode frame", 0) == 0) {
    // The page is told the full path of the file that failed.
    EXPECT_NE(failed.error().message.find(path + ": "), std::string::npos) << failed.error().message;
  }
  EXPECT_EQ(cache_files(app.data_dir / "decode-cache"), cached_before) << "a failed decode wrote to the cache";
}

// Test names may not contain '-', so native-big-u8-ow becomes native_big_u8_ow.
std::string name_of(const ::testing::TestParamInfo<fixture::Entry>& info) {
  std::string name = info.param.spec.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, StandardFixture, ::testing::ValuesIn(fixture::standard_set()), name_of);

// A second decode of an unchanged file is served from the cache with the same bytes.
TEST(FixtureCache, SecondDecodeIsAHitWithTheSameBytes) {
  // Each named fixture gets its own temporary directory, app data and log, so no cache entry
  // carries over between them.
  for (const char* name : {"j2k-lossless-s16-multiframe-nobot", "native-big-u8-ow", "htj2k-rgb"}) {
    auto all = fixture::standard_set();
    auto it = std::find_if(all.begin(), all.end(), [&](const fixture::Entry& e) { return e.spec.name == name; });
    ASSERT_NE(it, all.end());
    TempDir tmp;
    FakeApp app;
    app.data_dir = tmp.path() / "appdata";
    AllowedPaths allowed;
    allowed.add_root(std::filesystem::canonical(tmp.path()));
    std::filesystem::path file;
    decode_test::write_fixture(tmp.path(), it->spec, &file);
    std::ostringstream log;
    decode::DecodeRuntime runtime;
    runtime.log = &log;
    DebugSettings debug;
    // Debug output is switched on so the cache-miss and cache-hit lines reach the log.
    debug.native_decode_debug = true;
    // The first decode is expected to miss and fill the cache, the second to hit it and return
    // equal bytes.
    auto first = decode::decode_frame_with_pixels(file.string(), 0, debug, allowed, app, runtime);
    auto second = decode::decode_frame_with_pixels(file.string(), 0, debug, allowed, app, runtime);
    ASSERT_TRUE(first && second) << name;
    EXPECT_EQ(*first, *second) << name;
    EXPECT_NE(log.str().find("cache-miss"), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("cache-hit"), std::string::npos) << log.str();
  }
}

}  // namespace

namespace {

// A file without a Transfer Syntax UID is decoded as Implicit VR Little Endian and cached under the
// key text's placeholder for a missing syntax.
TEST(FixtureCache, FileWithoutTransferSyntaxIsKeyedWithThePlaceholder) {
  auto all = fixture::standard_set();
  auto it =
      std::find_if(all.begin(), all.end(), [](const fixture::Entry& e) { return e.spec.name == "no-transfer-syntax"; });
  ASSERT_NE(it, all.end());
  TempDir tmp;
  std::filesystem::path file;
  decode_test::write_fixture(tmp.path(), it->spec, &file);
  auto canonical = std::filesystem::canonical(file);
  auto parsed = decode::open_dicom_file(canonical);
  ASSERT_TRUE(parsed) << parsed.error();
  // The parsed file reports an empty transfer syntax rather than a default one.
  EXPECT_EQ((*parsed)->transfer_syntax_uid(), "");
  auto key = decode_test::key_of_parsed(**parsed, canonical, 0);
  ASSERT_TRUE(key) << key.error();
  struct stat st {};
  ASSERT_EQ(::stat(canonical.c_str(), &st), 0);
  // Modification time in whole milliseconds: 12 s and 345678901 ns give 12000 + 345 = 12345.
  std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  std::string sop = decode::get_text((*parsed)->dataset(), DCM_SOPInstanceUID).value_or("");
  // The expected key text joins path, SOP Instance UID, frame index, placeholder and time with
  // '|', and its SHA-256 hex must equal the computed key.
  std::string text = canonical.string() + "|" + sop + "|0|missing-transfer-syntax|" + std::to_string(ms);
  EXPECT_EQ(*key, decode::sha256_hex(text));
}

}  // namespace
