// The batched header probes: where a header's Pixel Data begins, and the reads with their checks.

#include "scan/header_batch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "scan/commands.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Values are written little endian, the byte order of both syntaxes these tests treat as readable.
void add_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void add_u32(Bytes& b, std::uint32_t v) {
  add_u16(b, static_cast<std::uint16_t>(v));
  add_u16(b, static_cast<std::uint16_t>(v >> 16));
}
// A tag is written as its group and then its element, each little endian, so 0x00100010 becomes
// the bytes 10 00 10 00.
void add_tag(Bytes& b, std::uint32_t tag) {
  add_u16(b, static_cast<std::uint16_t>(tag >> 16));
  add_u16(b, static_cast<std::uint16_t>(tag));
}
void add(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

constexpr std::uint32_t kUndefined = 0xFFFFFFFFu;

// One explicit VR element; `length` other than the value's size writes that length instead.
Bytes ex(std::uint32_t tag, const std::string& vr, const Bytes& value, std::uint32_t length = 0) {
  // VRs in kLong get two reserved zero bytes and a 32-bit length, and all others a 16-bit length.
  // For example, ex(0x00100010, "PN", text("DOE^JO")) is 4+2+2+6 = 14 bytes. A header-only element
  // is written by passing an empty value with a nonzero length.
  Bytes b;
  add_tag(b, tag);
  b.push_back(static_cast<std::uint8_t>(vr[0]));
  b.push_back(static_cast<std::uint8_t>(vr[1]));
  std::uint32_t n = length ? length : static_cast<std::uint32_t>(value.size());
  static const std::set<std::string> kLong{"OB", "OD", "OL", "OW", "SQ", "OF", "UC", "UR", "UT", "UN"};
  if (kLong.count(vr)) {
    add_u16(b, 0);
    add_u32(b, n);
  } else {
    add_u16(b, static_cast<std::uint16_t>(n));
  }
  add(b, value);
  return b;
}

// Builds an implicit VR element: the tag, a 32-bit length and the value, with no VR bytes.
Bytes im(std::uint32_t tag, const Bytes& value, std::uint32_t length = 0) {
  Bytes b;
  add_tag(b, tag);
  add_u32(b, length ? length : static_cast<std::uint32_t>(value.size()));
  add(b, value);
  return b;
}

// Builds an item (FFFE,E000). An undefined-length item is closed with a zero-length item delimiter
// (FFFE,E00D).
Bytes item(const Bytes& content, bool undefined) {
  Bytes b;
  add_tag(b, 0xFFFEE000u);
  add_u32(b, undefined ? kUndefined : static_cast<std::uint32_t>(content.size()));
  add(b, content);
  if (undefined) {
    add_tag(b, 0xFFFEE00Du);
    add_u32(b, 0);
  }
  return b;
}

// Builds the zero-length sequence delimiter (FFFE,E0DD) that ends an undefined-length sequence or
// encapsulated value.
Bytes sequence_end() {
  Bytes b;
  add_tag(b, 0xFFFEE0DDu);
  add_u32(b, 0);
  return b;
}

// Writes a 128-byte zero preamble, "DICM", and two explicit VR meta elements: a version and the
// transfer syntax UID. No group length element is written.
Bytes part10(const std::string& syntax) {
  Bytes b(128, 0);
  add(b, text("DICM"));
  std::string uid = syntax;
  // UIDs are padded to even length with a NUL, so kImplicit (17 characters) is stored as 18 bytes
  // and kExplicit (19 characters) as 20.
  if (uid.size() % 2) uid.push_back('\0');
  add(b, ex(0x00020001u, "OB", {0, 1}));
  add(b, ex(0x00020010u, "UI", text(uid)));
  return b;
}

const std::string kExplicit = "1.2.840.10008.1.2.1";
const std::string kImplicit = "1.2.840.10008.1.2";

// A file with the given data set ahead of a 64-byte Pixel Data value; `at` is where that value starts.
struct Built {
  Bytes bytes;
  std::size_t at = 0;
};
Built with_pixels(const std::string& syntax, const Bytes& before, bool explicit_vr) {
  Built f;
  f.bytes = part10(syntax);
  add(f.bytes, before);
  // The header states 64 bytes, but the value is empty here. The 64 bytes of 0x5A are appended
  // afterward, so at falls exactly on the first value byte.
  add(f.bytes, explicit_vr ? ex(0x7FE00010u, "OW", {}, 64) : im(0x7FE00010u, {}, 64));
  f.at = f.bytes.size();
  f.bytes.resize(f.bytes.size() + 64, 0x5A);
  return f;
}

TEST(PixelDataOffset, FoundAfterTheElementsAndSequencesThePageParserWalks) {
  Bytes names = ex(0x00100010u, "PN", text("DOE^JO"));
  // An icon image sequence holds a Pixel Data of its own, which is not the one looked for.
  Bytes icon = ex(0x00280010u, "US", {2, 0});
  add(icon, ex(0x7FE00010u, "OB", {1, 2, 3, 4}));
  // An undefined-length SQ holding one undefined-length item and one defined-length item, both
  // with an icon whose own Pixel Data must not be taken for the data set's.
  Bytes undefined_sq = ex(0x00880200u, "SQ", {}, kUndefined);
  add(undefined_sq, item(icon, true));
  add(undefined_sq, item(icon, false));
  add(undefined_sq, sequence_end());
  // A defined-length SQ whose single item also has a defined length, so it is skipped by its
  // lengths alone.
  Bytes defined_content = item(ex(0x00081150u, "UI", text("1.2")), false);
  Bytes defined_sq = ex(0x00081140u, "SQ", defined_content);
  // A UN with undefined length, which can be walked only as an implicit VR sequence of items.
  Bytes un = ex(0x00291010u, "UN", {}, kUndefined);
  add(un, item(im(0x00291011u, {1, 2}), true));
  add(un, sequence_end());
  // In implicit VR, this SQ shows itself only through its undefined length and its items.
  Bytes implicit_sq = im(0x00081140u, {}, kUndefined);
  add(implicit_sq, item(im(0x00081150u, text("1.2")), true));
  add(implicit_sq, sequence_end());
  // An encapsulated value: an empty first item, one two-byte fragment and a sequence delimiter. It
  // is nested inside an item, so only the top-level Pixel Data may count.
  Bytes encapsulated_icon = ex(0x7FE00010u, "OB", {}, kUndefined);
  add(encapsulated_icon, item({}, false));
  add(encapsulated_icon, item({9, 9}, false));
  add(encapsulated_icon, sequence_end());
  Bytes nested_encapsulated = ex(0x00880200u, "SQ", {}, kUndefined);
  add(nested_encapsulated, item(encapsulated_icon, true));
  add(nested_encapsulated, sequence_end());

  struct Case {
    const char* name;
    Built file;
  };
  Bytes all = names;
  add(all, undefined_sq);
  add(all, defined_sq);
  add(all, un);
  for (const auto& c : std::vector<Case>{
           {"explicit, plain elements", with_pixels(kExplicit, names, true)},
           {"explicit, sequences of both lengths, items of both lengths, an explicit UN",
            with_pixels(kExplicit, all, true)},
           {"explicit, an encapsulated icon inside an item", with_pixels(kExplicit, nested_encapsulated, true)},
           {"implicit, a sequence of undefined length", with_pixels(
                                                            kImplicit,
                                                            [&] {
                                                              Bytes b = im(0x00100010u, text("DOE^JO"));
                                                              add(b, implicit_sq);
                                                              return b;
                                                            }(),
                                                            false)},
           {"stated explicit but written implicit", with_pixels(kExplicit, im(0x00100010u, text("DOE^JO")), false)},
           {"a JPEG 2000 syntax is explicit little endian", with_pixels("1.2.840.10008.1.2.4.90", names, true)},
       }) {
    auto got = scan::pixel_data_value_offset(c.file.bytes);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.file.at) << c.name;
    // Only the bytes before the value are needed to find it.
    Bytes prefix(c.file.bytes.begin(), c.file.bytes.begin() + static_cast<long>(c.file.at));
    EXPECT_EQ(scan::pixel_data_value_offset(prefix), c.file.at) << c.name;
  }

  // Encapsulated Pixel Data of the data set itself: found at its header, fragments unread.
  Built encapsulated;
  // The data set's own Pixel Data is encapsulated (undefined length) here. The offset expected is
  // right after that header, before any fragment.
  encapsulated.bytes = part10("1.2.840.10008.1.2.4.50");
  add(encapsulated.bytes, names);
  add(encapsulated.bytes, ex(0x7FE00010u, "OB", {}, kUndefined));
  encapsulated.at = encapsulated.bytes.size();
  EXPECT_EQ(scan::pixel_data_value_offset(encapsulated.bytes), encapsulated.at);
}

TEST(PixelDataOffset, NoneWhereThePageParserCouldNotBeFollowed) {
  Bytes names = ex(0x00100010u, "PN", text("DOE^JO"));
  Built plain = with_pixels(kExplicit, names, true);
  Bytes no_dicm = plain.bytes;
  // Byte 128 is the first byte of "DICM", right after the preamble.
  no_dicm[128] = 'X';
  Bytes deep;
  // Builds twenty levels of SQ within an item, deeper than the sixteen the case name allows.
  for (int i = 0; i < 20; ++i) {
    Bytes outer = ex(0x00081140u, "SQ", {}, kUndefined);
    Bytes content = deep;
    add(outer, item(content, true));
    add(outer, sequence_end());
    deep = outer;
  }
  // An OB with undefined length followed by plain bytes rather than items.
  Bytes odd_undefined = ex(0x00091001u, "OB", {}, kUndefined);
  add(odd_undefined, Bytes(16, 1));
  // A LO declaring 2000 bytes of which only 2 are present, so its value runs past the end of the
  // data.
  Bytes past_end = ex(0x00081030u, "LO", text("AB"), 2000);
  Bytes broken_sq = ex(0x00081140u, "SQ", {}, kUndefined);
  add(broken_sq, ex(0x00100010u, "PN", text("XY")));  // not an item
  struct Case {
    const char* name;
    Bytes bytes;
  };
  for (const auto& c : std::vector<Case>{
           {"no DICM", no_dicm},
           {"too short for the preamble", Bytes(100, 0)},
           {"big endian", with_pixels("1.2.840.10008.1.2.2", names, true).bytes},
           {"deflated", with_pixels("1.2.840.10008.1.2.1.99", names, true).bytes},
           {"cut before the Pixel Data",
            Bytes(plain.bytes.begin(), plain.bytes.begin() + static_cast<long>(plain.at) - 1)},
           {"no Pixel Data at all",
            [&] {
              Bytes b = part10(kExplicit);
              add(b, names);
              return b;
            }()},
           {"a value running past the bytes", with_pixels(kExplicit, past_end, true).bytes},
           {"nesting deeper than sixteen", with_pixels(kExplicit, deep, true).bytes},
           {"undefined length on a value that is not a sequence", with_pixels(kExplicit, odd_undefined, true).bytes},
           {"a sequence without items", with_pixels(kExplicit, broken_sq, true).bytes},
       }) {
    EXPECT_FALSE(scan::pixel_data_value_offset(c.bytes)) << c.name;
  }
}

struct Reply {
  struct File {
    int status;
    std::uint32_t probe;
    Bytes kept;
  };
  std::vector<File> files;
};

// Decodes the batch reply: a u32 file count, then per file a status byte, a u32 probe size, a u32
// kept length and the kept bytes, all little endian. One file with 3 kept bytes gives 4+9+3 = 16
// bytes. b.at throws on a short reply, and the final check catches trailing bytes.
Reply decode(const Bytes& b) {
  Reply r;
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(b.at(at)) | (static_cast<std::uint32_t>(b.at(at + 1)) << 8) |
           (static_cast<std::uint32_t>(b.at(at + 2)) << 16) | (static_cast<std::uint32_t>(b.at(at + 3)) << 24);
  };
  std::uint32_t n = u32(0);
  std::size_t at = 4;
  for (std::uint32_t i = 0; i < n; ++i) {
    Reply::File f;
    f.status = b.at(at);
    f.probe = u32(at + 1);
    std::uint32_t kept = u32(at + 5);
    at += 9;
    f.kept.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + kept));
    at += kept;
    r.files.push_back(std::move(f));
  }
  EXPECT_EQ(at, b.size());
  return r;
}

void write_file(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
}

TEST(ReadScanHeaders, ReadsEachFileInScopeAndCutsAtItsPixelData) {
  TempDir tmp;
  FakeApp app;
  AllowedPaths allowed;
  // The root is made canonical so that it carries no link or relative part of the temp path.
  fs::path root = fs::canonical(tmp.path());
  fs::path lib = root / "lib";
  allowed.add_root(lib);
  Built image = with_pixels(kExplicit, ex(0x00100010u, "PN", text("DOE^JO")), true);
  Bytes big_image = image.bytes;
  big_image.resize(100000, 7);  // a file longer than the probe, its header early
  Bytes late = part10(kExplicit);
  add(late, ex(0x00091010u, "OB", Bytes(30000, 3)));  // the header ends past the first read
  // The explicit OW header is 12 bytes (tag 4, VR 2, reserved 2, length 4), so the value starts 12
  // bytes after the size measured before the header is added.
  std::size_t late_at = late.size() + 12;
  add(late, ex(0x7FE00010u, "OW", Bytes(64, 1)));
  Bytes plain_text(1000, 'a');
  Bytes noise(300000, 'b');
  write_file(lib / "a/image.dcm", image.bytes);
  write_file(lib / "a/big.dcm", big_image);
  write_file(lib / "a/late.dcm", late);
  write_file(lib / "notes.txt", plain_text);
  write_file(lib / "noise.bin", noise);
  write_file(root / "outside/secret.dcm", image.bytes);
  fs::create_symlink(root / "outside/secret.dcm", lib / "link.dcm");
  // A FIFO in the root, which must be refused rather than read.
  ASSERT_EQ(::mkfifo((lib / "pipe").c_str(), 0600), 0);
  fs::create_directories(lib / "folder");

  auto reply = scan::read_scan_headers(
      {(lib / "a/image.dcm").string(), (lib / "a/big.dcm").string(), (lib / "a/late.dcm").string(),
       (lib / "notes.txt").string(), (lib / "noise.bin").string(), (root / "outside/secret.dcm").string(),
       (lib / "link.dcm").string(), (lib / "pipe").string(), (lib / "folder").string(), (lib / "missing.dcm").string(),
       "relative.dcm"},
      65536, allowed, app);
  ASSERT_TRUE(reply) << reply.error();
  auto r = decode(*reply);
  ASSERT_EQ(r.files.size(), 11u);
  auto prefix = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };
  EXPECT_EQ(r.files[0].status, 0);
  // probe is the number of bytes read: the whole file when it is shorter than the 65536 limit.
  EXPECT_EQ(r.files[0].probe, image.bytes.size());
  EXPECT_EQ(r.files[0].kept, prefix(image.bytes, image.at));
  EXPECT_EQ(r.files[1].probe, 65536u);
  // A longer file is probed to the limit, but kept still stops at its Pixel Data value.
  EXPECT_EQ(r.files[1].kept, prefix(big_image, image.at));
  EXPECT_EQ(r.files[2].probe, late.size());
  // Here probe is the full file length, and kept ends at the value start even though the header
  // ends past the first read.
  EXPECT_EQ(r.files[2].kept, prefix(late, late_at));
  EXPECT_EQ(r.files[3].probe, 1000u);
  // With no Pixel Data found, kept is all that was read: the whole 1000-byte text file.
  EXPECT_EQ(r.files[3].kept, plain_text);
  EXPECT_EQ(r.files[4].probe, 65536u);
  // The noise file is probed to the 65536 limit, and all of it is kept.
  EXPECT_EQ(r.files[4].kept, prefix(noise, 65536));
  // Entries 5 to 10 are outside the root, a link leading out, a FIFO, a folder, a missing file and
  // a relative path. Each gets status 1 and nothing kept.
  for (std::size_t i = 5; i < r.files.size(); ++i) {
    EXPECT_EQ(r.files[i].status, 1) << i;
    EXPECT_TRUE(r.files[i].kept.empty()) << i;
  }

  // A probe limit of 0 reads nothing, yet the file still counts as read with status 0.
  auto none = scan::read_scan_headers({(lib / "a/image.dcm").string()}, 0, allowed, app);
  ASSERT_TRUE(none);
  auto empty = decode(*none);
  EXPECT_EQ(empty.files[0].status, 0);
  EXPECT_EQ(empty.files[0].probe, 0u);
  EXPECT_TRUE(empty.files[0].kept.empty());
}

TEST(ReadScanHeaders, BoundsTheBatchAndItsReply) {
  TempDir tmp;
  FakeApp app;
  AllowedPaths allowed;
  fs::path root = fs::canonical(tmp.path());
  allowed.add_root(root);
  write_file(root / "noise.bin", Bytes(300000, 'n'));
  // One path over kHeaderBatchMaxFiles fails the whole call, with no partial reply.
  std::vector<std::string> paths(scan::kHeaderBatchMaxFiles + 1, (root / "noise.bin").string());
  auto refused = scan::read_scan_headers(paths, 65536, allowed, app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "read_scan_headers: at most 1024 paths in one call, not 1025");

  // Whole 256 KiB probes: the files after the budget is spent are left to the page.
  std::size_t fit = scan::kHeaderBatchReplyBudget / 262144;
  paths.assign(fit + 3, (root / "noise.bin").string());
  auto reply = scan::read_scan_headers(paths, 262144, allowed, app);
  ASSERT_TRUE(reply);
  auto r = decode(*reply);
  ASSERT_EQ(r.files.size(), fit + 3);
  std::size_t read = 0;
  for (const auto& f : r.files) {
    if (f.status == 0) {
      ++read;
      EXPECT_EQ(f.kept.size(), 262144u);
    } else {
      // Status 2 marks a file skipped because the reply budget was spent, distinct from the
      // refusals marked 1.
      EXPECT_EQ(f.status, 2);
      EXPECT_TRUE(f.kept.empty());
    }
  }
  EXPECT_EQ(read, fit);
  // The last file is skipped, showing that the budget is spent on paths in order and the skipped
  // files are those at the end.
  EXPECT_EQ(r.files.back().status, 2);
}

// The batch opens most files straight beneath their root; whatever the spelling of a path or the
// links on it, each file is judged as the single header read (which resolves every path in full)
// judges it, and the bytes are those of the file that read names.
TEST(ReadScanHeaders, EachPathIsJudgedAsTheFullResolutionJudgesIt) {
  TempDir tmp;
  FakeApp app;
  AllowedPaths allowed;
  fs::path root = fs::canonical(tmp.path());
  fs::path lib = root / "lib";
  auto put = [](const fs::path& p, const std::string& s) { write_file(p, Bytes(s.begin(), s.end())); };
  put(lib / "x/s.dcm", "inside x");
  put(lib / "a/f.dcm", "inside a");
  put(lib / "nested/n.dcm", "inside nested");
  put(root / "libAx/s.dcm", "outside, beside the root");
  put(root / "outside/secret.dcm", "outside");
  put(root / "single.dcm", "a root of its own");
  fs::create_directory_symlink("../outside", lib / "up");
  fs::create_directory_symlink("a", lib / "side");
  fs::create_symlink("../x/s.dcm", lib / "a/flink.dcm");
  fs::create_symlink(root / "outside/secret.dcm", lib / "a/out.dcm");
  ASSERT_EQ(::mkfifo((lib / "fifo").c_str(), 0600), 0);
  allowed.add_root(lib);
  allowed.add_root(lib / "nested");
  allowed.add_root(root / "single.dcm");

  // Paths are built as plain strings, so spellings such as //, /./, .. and a trailing slash reach
  // the reader unchanged.
  const std::string L = lib.string();
  const std::string R = root.string();
  struct Case {
    std::string path;
    const char* read;  // the bytes expected, or nullptr for a refusal
  };
  const std::vector<Case> cases = {
      {L + "/x/s.dcm", "inside x"},
      {L + "/a/f.dcm", "inside a"},
      {L + "/nested/n.dcm", "inside nested"},
      {R + "/libAx/s.dcm", nullptr},    // shares the root's text but not its folder
      {L + "/up/secret.dcm", nullptr},  // a folder link out of the root
      {L + "/side/f.dcm", "inside a"},  // a folder link within it
      {L + "/a/flink.dcm", "inside x"},
      {L + "/a/out.dcm", nullptr},
      {L + "/a/../x/s.dcm", "inside x"},
      {L + "//x/s.dcm", "inside x"},
      {L + "/./x/s.dcm", "inside x"},
      {L + "/a/../../outside/secret.dcm", nullptr},
      {L + "/x/s.dcm/", nullptr},
      {R + "/single.dcm", "a root of its own"},
      {R + "/single.dcm/x", nullptr},
      {L + "/fifo", nullptr},
      {L + "/a", nullptr},
      {L + "/missing.dcm", nullptr},
      {L + "/x/s.dcm" + std::string(1, '\0') + "x", nullptr},
      {"lib/x/s.dcm", nullptr},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back(c.path);
  auto reply = scan::read_scan_headers(paths, 65536, allowed, app);
  ASSERT_TRUE(reply) << reply.error();
  auto r = decode(*reply);
  ASSERT_EQ(r.files.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each case is also run through the single-file read, which must give the same verdict.
    auto single = scan::read_scan_header(c.path, 65536, allowed, app);
    EXPECT_EQ(static_cast<bool>(single), c.read != nullptr) << c.path;
    if (c.read) {
      EXPECT_EQ(r.files[i].status, 0) << c.path;
      EXPECT_EQ(std::string(r.files[i].kept.begin(), r.files[i].kept.end()), c.read) << c.path;
      // Compared only when the single read succeeded; otherwise its mismatch was already reported
      // above.
      if (single) {
        EXPECT_EQ(r.files[i].kept, *single) << c.path;
      }
    } else {
      EXPECT_EQ(r.files[i].status, 1) << c.path;
      EXPECT_TRUE(r.files[i].kept.empty()) << c.path;
    }
  }
}

}  // namespace
