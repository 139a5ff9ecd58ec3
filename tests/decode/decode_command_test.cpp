// The decode command bodies: scope and cache-location failures, the byte reply, the two-step form
// with its eight-frame store, the time limit, diagnostics and special files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/atomic_file.hpp"
#include "decode/commands.hpp"
#include "decode/decode_cache.hpp"
#include "decode/dicom_file.hpp"
#include "decode/frame_extraction.hpp"
#include "decode_test_support.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using decode_test::split_reply;

struct DecodeEnv {
  TempDir tmp;
  FakeApp app;
  AllowedPaths allowed;
  DebugSettings settings;
  std::filesystem::path root;

  DecodeEnv() {
    root = std::filesystem::canonical(tmp.path());
    std::filesystem::create_directories(root / "lib");
    app.data_dir = root / "appdata";
    allowed.add_root(root / "lib");
  }

  std::string write(fixture::Spec spec, const std::string& folder = "lib") {
    std::filesystem::path path;
    decode_test::write_fixture(root / folder, spec, &path);
    return path.string();
  }

  // Frame 0 of `file` with the decode's debug log written to `log_text`.
  auto decode_logged(const std::string& file, std::string& log_text) {
    DebugSettings debug;
    debug.native_decode_debug = true;
    std::ostringstream log;
    decode::DecodeRuntime runtime;
    runtime.log = &log;
    auto r = decode::decode_frame_with_pixels(file, 0, debug, allowed, app, runtime);
    log_text = log.str();
    return r;
  }
};

fixture::Spec ct_spec(std::string name) {
  fixture::Spec s;
  s.name = std::move(name);
  s.pixel_representation = 1;
  s.bits_stored = 12;
  return s;
}

TEST(DecodeCommand, RefusesPathsBeforeOpeningAnything) {
  DecodeEnv env;
  std::filesystem::create_directories(env.root / "outside");
  std::string outside = env.write(ct_spec("x"), "outside");
  struct Case {
    std::string path;
    std::string message;
  };
  std::vector<Case> cases = {
      {"", "decode: path is empty"},
      {"studies/a.dcm", "decode: path must be absolute: a.dcm"},
      {outside, "decode: path is outside allowed scope: x.dcm"},
  };
  for (const auto& c : cases) {
    auto r = decode::decode_frame_with_pixels(c.path, 0, env.settings, env.allowed, env.app);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().stage, "decode");
    EXPECT_EQ(r.error().message, c.message);
    DecodeStore store;
    auto two_step = decode::decode_frame(c.path, 0, env.settings, store, env.allowed, env.app);
    ASSERT_FALSE(two_step);
    EXPECT_EQ(two_step.error().message, c.message);
  }
  // A refused path needs no cache directory: it was never made.
  EXPECT_FALSE(std::filesystem::exists(env.app.data_dir));
}

TEST(DecodeCommand, CacheDirectoryThatCannotBeMadeFailsTheDecode) {
  DecodeEnv env;
  std::string file = env.write(ct_spec("a"));
  decode_test::write_file(env.root / "appdata", {1, 2, 3});  // a file where the data directory should be
  auto r = decode::decode_frame_with_pixels(file, 0, env.settings, env.allowed, env.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, "cache-write");
  EXPECT_EQ(r.error().message.rfind(
                "Failed to create decode cache directory " + (env.root / "appdata/decode-cache").string() + ": ", 0),
            0u)
      << r.error().message;
}

TEST(DecodeCommand, ByteReplyCarriesMetadataThenExactlyTheSamples) {
  DecodeEnv env;
  auto spec = ct_spec("ct");
  spec.window_center = "40\\400";
  spec.window_width = "400";
  spec.rescale_slope = "1";
  spec.rescale_intercept = "-1024";
  std::string file = env.write(spec);
  auto r = decode::decode_frame_with_pixels(file, 0, env.settings, env.allowed, env.app);
  ASSERT_TRUE(r) << r.error().message;
  auto parts = split_reply(*r);
  ASSERT_TRUE(parts.well_formed);
  EXPECT_EQ(parts.header_text,
            "{\"rows\":24,\"cols\":32,\"bitsAllocated\":16,\"pixelRepresentation\":1,\"samplesPerPixel\":1,"
            "\"planarConfiguration\":0,\"photometricInterpretation\":\"MONOCHROME2\",\"windowCenter\":40.0,"
            "\"windowWidth\":400.0,\"rescaleSlope\":1.0,\"rescaleIntercept\":-1024.0,\"pixelDataLength\":1536}");
  EXPECT_EQ(parts.pixels, fixture::frame_samples(spec, 0));
}

TEST(DecodeCommand, WindowAndRescaleThatAreAbsentEmptyOrNotNumbersAreNull) {
  DecodeEnv env;
  for (const char* value : {"", " ", "abc"}) {
    auto spec = ct_spec(std::string("w") + std::to_string(std::string(value).size()));
    spec.window_center = value;
    spec.rescale_slope = value;
    std::string file = env.write(spec);
    auto r = decode::decode_frame_with_pixels(file, 0, env.settings, env.allowed, env.app);
    ASSERT_TRUE(r) << "value '" << value << "': " << r.error().message;
    auto parts = split_reply(*r);
    EXPECT_TRUE(parts.header["windowCenter"].is_null()) << value;
    EXPECT_TRUE(parts.header["rescaleSlope"].is_null()) << value;
  }
}

TEST(DecodeCommand, TwoStepFormParksEightFramesAndEachCanBeTakenOnce) {
  DecodeEnv env;
  std::string file = env.write(ct_spec("ct"));
  DecodeStore store;
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    auto meta = decode::decode_frame(file, 0, env.settings, store, env.allowed, env.app);
    ASSERT_TRUE(meta) << meta.error().message;
    EXPECT_EQ(meta->begin().key(), "decodeId");
    EXPECT_EQ((*meta)["pixelDataLength"], 1536);
    ids.push_back((*meta)["decodeId"].get<std::string>());
  }
  EXPECT_EQ(ids.front(), "decode-1");
  EXPECT_EQ(ids.back(), "decode-9");
  EXPECT_EQ(store.pending_count_live(), 8u);
  auto dropped = decode::take_decoded_frame("decode-1", store);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().stage, "pixel-transfer");
  EXPECT_EQ(dropped.error().message, "Decoded frame not found: decode-1");
  for (int i = 1; i < 9; ++i) {
    auto pixels = decode::take_decoded_frame(ids[static_cast<std::size_t>(i)], store);
    ASSERT_TRUE(pixels) << ids[static_cast<std::size_t>(i)];
    EXPECT_EQ(*pixels, fixture::frame_samples(ct_spec("ct"), 0));
    EXPECT_FALSE(decode::take_decoded_frame(ids[static_cast<std::size_t>(i)], store));
  }
  EXPECT_EQ(store.pending_count_live(), 0u);
}

TEST(DecodeStoreTest, ConcurrentInsertsGetDistinctIdsAndKeepAtMostEight) {
  DecodeStore store;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> ids(4);
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) ids[t].push_back(store.insert({static_cast<std::uint8_t>(t)}));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 400u);
  EXPECT_EQ(store.pending_count_live(), 8u);
  EXPECT_TRUE(all.count("decode-400"));
}

// The hit of an unchanged file is served from the file's identity without its parse: a file
// rewritten to the same size with its modification time put back still answers the cached frame,
// which only a hit that never read it can do. A touched file is a miss and decodes what it holds.
TEST(DecodeCommand, AnUnchangedFileHitsWithoutItsParseAndATouchedFileIsAMiss) {
  DecodeEnv env;
  fixture::Spec first_spec = ct_spec("indexed");
  std::string file = env.write(first_spec);
  auto decode_logged = [&](std::string& log_text) { return env.decode_logged(file, log_text); };
  std::string log_text;
  auto first = decode_logged(log_text);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_NE(log_text.find("[native-decode] cache-miss path=indexed.dcm"), std::string::npos) << log_text;
  auto cached = split_reply(*first).pixels;

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  auto put_times_back = [&](struct timespec mtime) {
    struct timespec times[2] = {st.st_atim, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  decode_test::write_file(file, std::vector<std::uint8_t>(static_cast<std::size_t>(st.st_size), 0x5a));
  put_times_back(st.st_mtim);
  auto unchanged = decode_logged(log_text);
  ASSERT_TRUE(unchanged) << unchanged.error().message;
  EXPECT_NE(log_text.find("[native-decode] cache-hit path=indexed.dcm frame=0"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("[native-decode] timing outcome=cache-hit path=indexed.dcm frame=0 elapsed_us="),
            std::string::npos)
      << log_text;
  EXPECT_EQ(split_reply(*unchanged).pixels, cached);

  // Another image of the same size in its place, a second newer: the identity differs, so the file
  // is parsed again, its key (which holds the time in ms) is new and its own samples come back.
  fixture::Spec second_spec = first_spec;
  second_spec.pattern =
      first_spec.pattern == fixture::Pattern::Smooth ? fixture::Pattern::Noise : fixture::Pattern::Smooth;
  auto second = decode_test::write_fixture(env.root / "lib", second_spec);
  ASSERT_EQ(second.file.size(), static_cast<std::size_t>(st.st_size));
  struct timespec newer = st.st_mtim;
  newer.tv_sec += 1;
  put_times_back(newer);
  auto touched = decode_logged(log_text);
  ASSERT_TRUE(touched) << touched.error().message;
  EXPECT_NE(log_text.find("[native-decode] cache-miss path=indexed.dcm"), std::string::npos) << log_text;
  auto fresh = split_reply(*touched).pixels;
  EXPECT_NE(fresh, cached);
  EXPECT_EQ(decode_test::max_sample_difference(fresh, second.frames.at(0), 2, true), 0);
}

// A hit keeps the entry's attributes with its key and reads only the samples afterwards; an entry
// whose files were replaced since is read whole again (its new attributes with its new samples),
// and an entry that is gone is a miss that decodes the file.
TEST(DecodeCommand, AHitReadsAReplacedEntryAgainAndAGoneEntryIsAMiss) {
  DecodeEnv env;
  fixture::Spec spec = ct_spec("kept");
  std::string file = env.write(spec);
  auto decode_logged = [&](std::string& log_text) { return env.decode_logged(file, log_text); };
  std::string log_text;
  for (const char* outcome : {"cache-miss", "cache-hit", "cache-hit"}) {
    auto r = decode_logged(log_text);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(log_text.find(std::string("[native-decode] ") + outcome + " path=kept.dcm"), std::string::npos)
        << log_text;
    EXPECT_EQ(split_reply(*r).pixels, fixture::frame_samples(spec, 0));
  }

  std::filesystem::path raw;
  for (const auto& e : std::filesystem::directory_iterator(env.app.data_dir / "decode-cache")) {
    if (e.path().extension() == ".raw") raw = e.path();
  }
  ASSERT_FALSE(raw.empty());
  auto json = raw;
  json.replace_extension(".json");
  auto attributes = nlohmann::json::parse(decode_test::read_file(json));
  std::swap(attributes["rows"], attributes["cols"]);
  std::string text = attributes.dump();
  auto samples = decode_test::read_file(raw);
  std::reverse(samples.begin(), samples.end());
  ASSERT_TRUE(write_file_atomic(json, text, false));
  ASSERT_TRUE(write_file_atomic(raw, samples, false));
  auto replaced = decode_logged(log_text);
  ASSERT_TRUE(replaced) << replaced.error().message;
  auto parts = split_reply(*replaced);
  EXPECT_EQ(parts.header["rows"], 32);
  EXPECT_EQ(parts.header["cols"], 24);
  EXPECT_EQ(parts.pixels, samples);

  std::filesystem::remove(raw);
  std::filesystem::remove(json);
  auto gone = decode_logged(log_text);
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_NE(log_text.find("[native-decode] cache-miss path=kept.dcm"), std::string::npos) << log_text;
  EXPECT_EQ(split_reply(*gone).header["rows"], 24);
  EXPECT_EQ(split_reply(*gone).pixels, fixture::frame_samples(spec, 0));
}

TEST(DecodeCommand, DiagnosticsOnlyInDebugModeAndOnlyTheLastPathComponent) {
  DecodeEnv env;
  std::string file = env.write(ct_spec("quiet"));
  std::ostringstream quiet_log;
  decode::DecodeRuntime quiet;
  quiet.log = &quiet_log;
  ASSERT_TRUE(decode::decode_frame_with_pixels(file, 0, env.settings, env.allowed, env.app, quiet));
  EXPECT_EQ(quiet_log.str(), "");

  std::ostringstream log;
  decode::DecodeRuntime loud;
  loud.log = &log;
  DebugSettings debug;
  debug.native_decode_debug = true;
  DecodeStore store;
  ASSERT_TRUE(decode::decode_frame(file, 0, debug, store, env.allowed, env.app, loud));
  std::string text = log.str();
  EXPECT_NE(text.find("[native-decode] cache-hit path=quiet.dcm frame=0"), std::string::npos) << text;
  EXPECT_NE(text.find("[native-decode] response path=quiet.dcm frame=0 decode_id=decode-1 pixel_bytes=1536 "
                      "store_pending=1 elapsed_ms="),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(env.root.string()), std::string::npos) << "a diagnostic showed the folder";
}

TEST(DecodeCommand, SpecialFilesAreRefusedWithoutBlocking) {
  DecodeEnv env;
  auto fifo = env.root / "lib" / "pipe.dcm";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  auto r = decode::decode_frame_with_pixels(fifo.string(), 0, env.settings, env.allowed, env.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, "decode");
  EXPECT_EQ(r.error().message, "Failed to open DICOM file: not a regular file");
  auto dir = decode::decode_frame_with_pixels((env.root / "lib").string(), 0, env.settings, env.allowed, env.app);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message.rfind("Failed to open DICOM file: Is a directory", 0), 0u) << dir.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(DecodeCommand, ALinkSwappedIntoTheResolvedPathIsRefused) {
  // The page's path is resolved first and the file opened after; a folder or the file itself
  // swapped for a link meanwhile makes the open fail, and no byte from outside reaches a decode.
  DecodeEnv env;
  namespace fs = std::filesystem;
  auto inside = fs::path(env.write(ct_spec("inside.dcm")));
  fs::path lib = env.root / "lib";
  fs::create_directories(env.root / "outside");
  fs::copy_file(inside, env.root / "outside" / "secret.dcm");
  fs::create_directories(lib / "sub");
  fs::copy_file(inside, lib / "sub" / "secret.dcm");
  // As resolved, lib/sub was a folder and lib/file.dcm a file; now both lead outside.
  fs::remove_all(lib / "sub");
  fs::create_symlink(env.root / "outside", lib / "sub");
  fs::create_symlink(env.root / "outside" / "secret.dcm", lib / "file.dcm");
  for (const auto& resolved : {lib / "sub" / "secret.dcm", lib / "file.dcm"}) {
    auto opened = decode::open_decode_source(resolved);
    ASSERT_FALSE(opened) << resolved;
    EXPECT_EQ(opened.error(), "Too many levels of symbolic links (os error 40)") << resolved;
    EXPECT_FALSE(decode::open_dicom_file(resolved)) << resolved;
  }
  // The file that stayed where it was opens as before.
  EXPECT_TRUE(decode::open_decode_source(inside));
  auto decoded = decode::decode_frame_with_pixels(inside.string(), 0, env.settings, env.allowed, env.app);
  EXPECT_TRUE(decoded) << decoded.error().message;
}

}  // namespace

// A file of 100,000 fragments (one per frame, no offset table), parsed once. Each extraction walks
// the fragments once: a walk that asked the sequence for each item by its index costs 5 * 10^9 list
// steps per frame here (about ten seconds), so the twenty extractions below would run far past this
// test's time limit, while single walks take milliseconds.
TEST(FrameExtraction, ManyFragmentsAreWalkedOncePerFrame) {
  DecodeEnv env;
  fixture::Spec spec;
  spec.name = "many-fragments";
  spec.transfer_syntax = fixture::uid::kEncapsulatedUncompressed;
  spec.rows = 1;
  spec.cols = 1;
  spec.bits_allocated = 8;
  spec.bits_stored = 8;
  spec.frames = 100000;
  spec.offset_table = false;
  std::filesystem::path path;
  auto built = decode_test::write_fixture(env.root / "lib", spec, &path);
  auto parsed = decode::open_dicom_file(path);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(decode::fragment_count((*parsed)->dataset()), 100000u);
  for (std::uint32_t i = 0; i < 20; ++i) {
    std::uint32_t frame = 99999 - i * 4999;
    auto bytes =
        decode::extract_encapsulated_frame((*parsed)->dataset(), frame, spec.frames, decode::FrameStartMarker::None);
    ASSERT_TRUE(bytes) << frame << ": " << bytes.error();
    // Each one-byte frame is padded to an even fragment length.
    ASSERT_EQ(bytes->size(), 2u);
    EXPECT_EQ((*bytes)[0], built.frames.at(frame).at(0)) << frame;
  }
  // The command refuses a frame the fragments cannot hold.
  auto beyond = decode::decode_frame_with_pixels(path.string(), 100000, env.settings, env.allowed, env.app);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().stage, "frame-extraction");
  EXPECT_EQ(beyond.error().message, "Requested frame 100000 but dataset only has 100000 frame(s).");
}

namespace {

// Writes `file` over with its Rows, Columns and native Pixel Data length raised to `rows` x `cols`
// 16-bit samples, the samples past the written ones left as a hole: a frame of that size on disk
// that takes no room.
void grow_native_frame(const std::string& file, std::uint16_t rows, std::uint16_t cols) {
  auto bytes = decode_test::read_file(file);
  // Where the value of the element that starts with `tag` begins; 0 when the file has none.
  auto value_after = [&](std::vector<std::uint8_t> tag) -> std::size_t {
    auto at = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
    return at == bytes.end() ? 0 : static_cast<std::size_t>(at - bytes.begin()) + tag.size();
  };
  std::size_t rows_at = value_after({0x28, 0x00, 0x10, 0x00, 'U', 'S', 0x02, 0x00});
  std::size_t cols_at = value_after({0x28, 0x00, 0x11, 0x00, 'U', 'S', 0x02, 0x00});
  std::size_t length_at = value_after({0xE0, 0x7F, 0x10, 0x00, 'O', 'W', 0x00, 0x00});
  ASSERT_TRUE(rows_at && cols_at && length_at);
  bytes[rows_at] = static_cast<std::uint8_t>(rows & 0xFF);
  bytes[rows_at + 1] = static_cast<std::uint8_t>(rows >> 8);
  bytes[cols_at] = static_cast<std::uint8_t>(cols & 0xFF);
  bytes[cols_at + 1] = static_cast<std::uint8_t>(cols >> 8);
  std::uint32_t length = static_cast<std::uint32_t>(rows) * cols * 2u;
  for (std::size_t i = 0; i < 4; ++i) bytes[length_at + i] = static_cast<std::uint8_t>(length >> (8 * i));
  ASSERT_EQ(bytes.size(), length_at + 4 + 24 * 32 * 2) << "Pixel Data is the file's last element";
  decode_test::write_file(file, bytes);
  std::filesystem::resize_file(file, length_at + 4 + length);
}

struct FrameSizeCase {
  std::uint16_t rows;
  std::uint16_t cols;
  bool refused;
};

class FrameSizeBound : public ::testing::TestWithParam<FrameSizeCase> {};

// A frame above 8192 x 8192 pixels is refused with the reason the page shows, before a helper
// decodes or copies any of it: no cache entry is written for it either.
TEST_P(FrameSizeBound, AFrameAboveTheViewersBoundIsRefusedBeforeItsDecode) {
  const auto& c = GetParam();
  DecodeEnv env;
  std::string file = env.write(ct_spec("large"));
  grow_native_frame(file, c.rows, c.cols);
  auto r = decode::decode_frame_with_pixels(file, 0, env.settings, env.allowed, env.app);
  if (!c.refused) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(split_reply(*r).header["rows"], c.rows);
    return;
  }
  ASSERT_FALSE(r) << "decoded " << r->size() << " bytes";
  EXPECT_EQ(r.error().stage, "decode");
  EXPECT_EQ(r.error().message, "Image too large to display: the frame is " + std::to_string(c.cols) + " x " +
                                   std::to_string(c.rows) + " pixels, more than the 8192 x 8192 the viewer shows.");
  std::error_code ec;
  std::size_t entries = 0;
  for (auto it = std::filesystem::directory_iterator(env.app.data_dir / "decode-cache", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it)
    entries += it->path().extension() == ".raw";
  EXPECT_EQ(entries, 0u);
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameSizeBound,
                         ::testing::Values(FrameSizeCase{8193, 8192, true}, FrameSizeCase{8192, 8193, true},
                                           FrameSizeCase{65535, 1025, true}, FrameSizeCase{16, 8192, false},
                                           FrameSizeCase{8192, 16, false}),
                         [](const auto& tc) {
                           return std::to_string(tc.param.cols) + "x" + std::to_string(tc.param.rows);
                         });

// The page refuses frames by the same bound (its own copy of the number, in the page's script).
TEST(DecodeCommand, TheBoundIsThePagesBound) {
  std::ifstream in(std::filesystem::path(QUILLORA_SOURCE_DIR) / "web/js/app/dicom.js");
  std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(script, m, std::regex(R"(const MAX_FRAME_PIXELS = (\d+) \* (\d+);)")));
  EXPECT_EQ(std::stoull(m[1].str()) * std::stoull(m[2].str()), decode::max_display_frame_pixels);
}

// An entry of the cache that holds a frame above the bound (kept by an earlier release, or
// written into the page-writable folder) is never served: the file's own decode answers.
TEST(DecodeCommand, ACachedFrameAboveTheBoundIsNotServed) {
  DecodeEnv env;
  fixture::Spec spec = ct_spec("kept-large");
  std::string file = env.write(spec);
  std::string log_text;
  ASSERT_TRUE(env.decode_logged(file, log_text));
  std::filesystem::path json;
  for (const auto& e : std::filesystem::directory_iterator(env.app.data_dir / "decode-cache"))
    if (e.path().extension() == ".json" && e.path().stem() != "manifest") json = e.path();
  ASSERT_FALSE(json.empty());
  auto attributes = nlohmann::json::parse(decode_test::read_file(json));
  attributes["rows"] = 8193;
  attributes["cols"] = 8192;
  std::string text = attributes.dump();
  ASSERT_TRUE(write_file_atomic(json, text, false));
  auto again = env.decode_logged(file, log_text);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(split_reply(*again).header["rows"], 24);
  EXPECT_EQ(split_reply(*again).pixels, fixture::frame_samples(spec, 0));
}

}  // namespace
