// The decode cache: key, identity checks, lookup, reconcile, touches, limits and eviction.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <limits>
#include <thread>

#include "decode/cache_key.hpp"
#include "decode/decode_cache.hpp"
#include "decode/dicom_file.hpp"
#include "decode_test_support.hpp"
#include "parsed_key.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using decode::DecodeCacheManifestEntry;

// Gives a 64-character lowercase hex digest, which passes is_cache_key, so each n names a distinct
// valid entry without a real file behind it.
std::string key_of(int n) { return decode::sha256_hex("entry-" + std::to_string(n)); }

// Only the `bytes` count varies: the 2 x 2 shape is not checked against the sample count here, and
// pixel_data_length is set to the same count because a lookup compares it with the length of the
// samples file.
decode::DecodedFrame small_frame(std::size_t bytes, std::uint8_t fill = 7) {
  decode::DecodedFrame f;
  f.rows = 2;
  f.cols = 2;
  f.bits_allocated = 8;
  f.window_center = 40.0;
  f.pixels.assign(bytes, fill);
  f.pixel_data_length = bytes;
  return f;
}

// Each instance owns a fresh temporary folder holding a cache folder, created here, and the
// manifest path inside it.
struct Cache {
  TempDir tmp;
  decode::DecodeCachePaths paths;
  Cache() {
    paths.cache_dir = tmp.path() / "decode-cache";
    paths.manifest_path = paths.cache_dir / "manifest.json";
    std::filesystem::create_directories(paths.cache_dir);
  }
  // Every write from these tests goes through the process-wide lock from decode_cache_io_lock. The
  // default limits are whatever CacheLimits holds when left unset.
  Result<void> write(const std::string& key, const decode::DecodedFrame& f, decode::CacheLimits limits = {}) {
    std::lock_guard lock(decode::decode_cache_io_lock());
    return decode::write_cached_frame(paths, key, f, limits);
  }
  // Dereferences the load result unchecked, so it suits only manifests the test expects to load.
  std::vector<DecodeCacheManifestEntry> manifest() const { return *decode::load_cache_manifest(paths.manifest_path); }
  // entry_paths gives the pair as (samples, metadata). An entry counts as present only when both
  // files exist.
  bool has(const std::string& key) const {
    auto [raw, json] = paths.entry_paths(key);
    return std::filesystem::exists(raw) && std::filesystem::exists(json);
  }
};

// The key text is the path, SOP Instance UID, frame index, transfer syntax and modification time
// in ms, joined by '|'. The two UIDs fall back to fixed words when empty. The first line checks
// the standard SHA-256 value of "abc".
TEST(CacheKey, IsTheDigestOfFiveFieldsJoinedByBars) {
  EXPECT_EQ(decode::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(decode::cache_key_text("/a/b.dcm", "1.2.3", 7, "1.2.840.10008.1.2.1", 1700000000123),
            "/a/b.dcm|1.2.3|7|1.2.840.10008.1.2.1|1700000000123");
  EXPECT_EQ(decode::cache_key_text("/a/b.dcm", "", 0, "", 5),
            "/a/b.dcm|missing-sop-instance-uid|0|missing-transfer-syntax|5");
  EXPECT_TRUE(decode::is_cache_key(key_of(1)));
  // Each bad name breaks one rule: 63 or 65 characters, upper-case hex, a path prefix, or a letter
  // past 'f'.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                          "../" + std::string(61, 'a'), std::string(64, 'g')}) {
    EXPECT_FALSE(decode::is_cache_key(bad)) << bad;
  }
}

TEST(CacheKey, FollowsTheFileAndRefusesAFileThatChangedDuringTheParse) {
  TempDir tmp;
  auto dir = std::filesystem::canonical(tmp.path());
  fixture::Spec spec;
  spec.name = "k";
  std::filesystem::path file;
  decode_test::write_fixture(dir, spec, &file);

  auto first = decode::open_dicom_file(file);
  auto second = decode::open_dicom_file(file);
  ASSERT_TRUE(first && second);
  // Two opens of one unchanged file give one key, and the frame index alone changes it.
  auto k1 = decode_test::key_of_parsed(**first, file, 0);
  ASSERT_TRUE(k1) << k1.error();
  EXPECT_EQ(*k1, *decode_test::key_of_parsed(**second, file, 0));
  EXPECT_NE(*k1, *decode_test::key_of_parsed(**first, file, 1));

  // Touched after the open: the parsed bytes may be stale, so no key at all.
  struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  // Sets both access and modification time to a fixed second after the parse. key_of_parsed then
  // sees the file differ from what was parsed and refuses.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto stale = decode_test::key_of_parsed(**first, file, 0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "the file changed while it was read");
  // Opened again, the new modification time gives a new key.
  auto reopened = decode::open_dicom_file(file);
  auto k2 = decode_test::key_of_parsed(**reopened, file, 0);
  ASSERT_TRUE(k2);
  EXPECT_NE(*k1, *k2);

  // Replaced by another file under the same name.
  decode_test::write_fixture(dir, spec, nullptr);
  EXPECT_FALSE(decode_test::key_of_parsed(**reopened, file, 0));

  // With the file gone, the metadata read itself fails. rfind(prefix, 0) == 0 is the starts-with
  // check.
  std::filesystem::remove(file);
  auto gone = decode_test::key_of_parsed(**reopened, file, 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().rfind("Failed to read file metadata: ", 0), 0u) << gone.error();
}

// A hit returns both the samples and the stored attributes. A different key misses.
TEST(CacheLookup, HitsOnlyWhenBothFilesAgree) {
  Cache c;
  auto frame = small_frame(16);
  ASSERT_TRUE(c.write(key_of(1), frame));
  auto hit = decode::lookup_cached_frame(c.paths, key_of(1));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->pixels, frame.pixels);
  EXPECT_EQ(hit->window_center, 40.0);
  EXPECT_FALSE(decode::lookup_cached_frame(c.paths, key_of(2)));

  auto [raw, json] = c.paths.entry_paths(key_of(1));
  // 15 bytes against a recorded 16 is a miss, and so is metadata that is not complete JSON.
  decode_test::write_file(raw, std::vector<std::uint8_t>(15, 7));
  EXPECT_FALSE(decode::lookup_cached_frame(c.paths, key_of(1))) << "length differs from pixel_data_length";
  decode_test::write_file(json, {'{'});
  EXPECT_FALSE(decode::lookup_cached_frame(c.paths, key_of(1)));
}

// The cache folder lies in the data folder, which the page may write: an entry whose metadata
// claims a length no file has (a forged one) is a miss, whatever the length.
TEST(CacheLookup, AClaimedLengthBeyondTheFileIsAMissNotAnAllocation) {
  Cache c;
  ASSERT_TRUE(c.write(key_of(1), small_frame(16)));
  auto [raw, json] = c.paths.entry_paths(key_of(1));
  // The values include 2^50 and the values at and just below the uint64 maximum, where any sum
  // with them would wrap. The samples file still holds 16 bytes throughout.
  for (std::uint64_t claimed : {std::uint64_t{1} << 50, std::numeric_limits<std::uint64_t>::max() - 3,
                                std::numeric_limits<std::uint64_t>::max()}) {
    std::string text = R"({"rows":2,"cols":2,"bits_allocated":8,"pixel_representation":0,"samples_per_pixel":1,)"
                       R"("planar_configuration":0,"photometric_interpretation":"MONOCHROME2","window_center":null,)"
                       R"("window_width":null,"rescale_slope":null,"rescale_intercept":null,"pixel_data_length":)" +
                       std::to_string(claimed) + "}";
    decode_test::write_file(json, std::vector<std::uint8_t>(text.begin(), text.end()));
    ASSERT_TRUE(decode::parse_cache_metadata(text)) << "the forged metadata itself is well formed";
    EXPECT_FALSE(decode::lookup_cached_frame(c.paths, key_of(1))) << claimed;
  }
}

// Keys may come in any order and unknown keys are ignored. The window and rescale keys may be
// absent.
TEST(CacheMetadata, ReadsKeysInAnyOrderAndRequiresTheirTypes) {
  EXPECT_TRUE(decode::parse_cache_metadata(
      R"({"pixel_data_length":4,"cols":2,"rows":2,"bits_allocated":8,"pixel_representation":0,"samples_per_pixel":1,
          "planar_configuration":0,"photometric_interpretation":"MONOCHROME2","extra":true})"));
  // A null window value reads as an empty optional, while a number is kept as given.
  auto f = decode::parse_cache_metadata(
      R"({"rows":2,"cols":2,"bits_allocated":8,"pixel_representation":0,"samples_per_pixel":1,"planar_configuration":0,
          "photometric_interpretation":"RGB","window_center":null,"window_width":12.5,"pixel_data_length":4})");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->window_center);
  EXPECT_EQ(f->window_width, 12.5);
  // A row count of 70000 is refused, and so is a window value written as a string rather than a
  // JSON number.
  EXPECT_FALSE(decode::parse_cache_metadata(
      R"({"rows":70000,"cols":2,"bits_allocated":8,"pixel_representation":0,"samples_per_pixel":1,
          "planar_configuration":0,"photometric_interpretation":"RGB","pixel_data_length":4})"));
  EXPECT_FALSE(decode::parse_cache_metadata(
      R"({"rows":2,"cols":2,"bits_allocated":8,"pixel_representation":0,"samples_per_pixel":1,
          "planar_configuration":0,"photometric_interpretation":"RGB","window_center":"40","pixel_data_length":4})"));
  // Serialization uses a fixed key order, writes 40 as 40.0, and writes every empty optional as
  // null.
  EXPECT_EQ(decode::cache_metadata_json(small_frame(4)).dump(),
            R"({"rows":2,"cols":2,"bits_allocated":8,"pixel_representation":0,"samples_per_pixel":1,)"
            R"("planar_configuration":0,"photometric_interpretation":"MONOCHROME2","window_center":40.0,)"
            R"("window_width":null,"rescale_slope":null,"rescale_intercept":null,"pixel_data_length":4})");
}

// A lookup leaves the manifest alone; the hit's newer time reaches the manifest only when the next
// write rewrites it.
TEST(CacheWrite, AHitRaisesItsEntryAtTheNextWrite) {
  Cache c;
  ASSERT_TRUE(c.write(key_of(1), small_frame(8)));
  auto before = c.manifest().at(0).last_accessed_ms;
  // The 5 ms pause puts the hit's millisecond time strictly after `before`.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(decode::lookup_cached_frame(c.paths, key_of(1)));
  EXPECT_EQ(c.manifest().at(0).last_accessed_ms, before) << "a hit never rewrites the manifest";
  ASSERT_TRUE(c.write(key_of(2), small_frame(8)));
  auto m = c.manifest();
  ASSERT_EQ(m.size(), 2u);
  auto hit = std::find_if(m.begin(), m.end(), [](const auto& e) { return e.key == key_of(1); });
  EXPECT_GT(hit->last_accessed_ms, before);
}

// After the write of key 7, key 3 (metadata only), key 4 (wrong sample length) and key 2 (listed,
// samples deleted) are gone. Key 5, a complete pair, is adopted. Names that are not keys are left
// alone.
TEST(CacheWrite, ReconcileRemovesPartialDamagedAndTemporaryFilesAndAdoptsCompleteOnes) {
  Cache c;
  ASSERT_TRUE(c.write(key_of(1), small_frame(8)));
  ASSERT_TRUE(c.write(key_of(2), small_frame(8)));
  auto dir = c.paths.cache_dir;
  // Partial: metadata without samples.
  decode_test::write_file(c.paths.entry_paths(key_of(3)).second,
                          decode_test::read_file(c.paths.entry_paths(key_of(1)).second));
  // Mismatched and not listed: samples of the wrong length.
  decode_test::write_file(c.paths.entry_paths(key_of(4)).first, std::vector<std::uint8_t>(3, 1));
  decode_test::write_file(c.paths.entry_paths(key_of(4)).second,
                          decode_test::read_file(c.paths.entry_paths(key_of(1)).second));
  // Complete but not listed: adopted.
  std::filesystem::copy_file(c.paths.entry_paths(key_of(1)).first, c.paths.entry_paths(key_of(5)).first);
  std::filesystem::copy_file(c.paths.entry_paths(key_of(1)).second, c.paths.entry_paths(key_of(5)).second);
  // Leftover temporary file and names that are not keys.
  decode_test::write_file(dir / ("." + key_of(6) + ".raw.tmp-1-2"), {1});
  decode_test::write_file(dir / "notes.json", {1});
  // This path leaves the cache folder, so the reconcile never touches it.
  decode_test::write_file(dir / "../outside.raw", {1});
  decode_test::write_file(dir / "ABC.raw", {1});
  // A listed entry whose files were deleted by hand.
  std::filesystem::remove(c.paths.entry_paths(key_of(2)).first);

  // The reconcile runs as part of this write, so every check below follows it.
  ASSERT_TRUE(c.write(key_of(7), small_frame(8)));
  EXPECT_FALSE(std::filesystem::exists(c.paths.entry_paths(key_of(3)).second));
  EXPECT_FALSE(std::filesystem::exists(c.paths.entry_paths(key_of(4)).first));
  EXPECT_FALSE(std::filesystem::exists(c.paths.entry_paths(key_of(2)).second));
  EXPECT_FALSE(std::filesystem::exists(dir / ("." + key_of(6) + ".raw.tmp-1-2")));
  EXPECT_TRUE(std::filesystem::exists(dir / "notes.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "ABC.raw"));
  EXPECT_TRUE(std::filesystem::exists(dir / "../outside.raw"));
  std::set<std::string> keys;
  for (const auto& e : c.manifest()) keys.insert(e.key);
  EXPECT_EQ(keys, (std::set<std::string>{key_of(1), key_of(5), key_of(7)}));
}

// Keys 0, 1 and 2 are found as complete pairs and listed again, together with key 9: four entries.
TEST(CacheWrite, DeletedManifestIsRebuiltFromCompleteEntries) {
  Cache c;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.write(key_of(i), small_frame(8)));
  std::filesystem::remove(c.paths.manifest_path);
  ASSERT_TRUE(c.write(key_of(9), small_frame(8)));
  EXPECT_EQ(c.manifest().size(), 4u);
}

// The write fails before leaving any file of key 2. A lookup reads only the entry's own files, so
// key 1 still hits.
TEST(CacheWrite, ManifestThatIsNotJsonStopsWritesButNotHits) {
  Cache c;
  ASSERT_TRUE(c.write(key_of(1), small_frame(8)));
  decode_test::write_file(c.paths.manifest_path, {'n', 'o', 'p', 'e'});
  auto r = c.write(key_of(2), small_frame(8));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to parse cache manifest: ", 0), 0u) << r.error();
  EXPECT_FALSE(c.has(key_of(2)));
  EXPECT_TRUE(decode::lookup_cached_frame(c.paths, key_of(1)));
}

// The cache folder lies where the page can write: an entry's attributes or a manifest grown past
// what this cache writes is damaged, as one that is not JSON is, even when it is well formed.
TEST(CacheFiles, OversizedOrTooDeepFilesAreDamaged) {
  using Damage = std::function<std::string(const std::string& valid, std::size_t bound)>;
  struct Case {
    const char* name;
    Damage damage;
  };
  // Padding with spaces keeps the JSON valid while making it exactly bound + 1 bytes. It assumes
  // the file is no longer than the bound.
  const std::vector<Case> cases{
      {"well formed, padded one byte past the bound",
       [](const std::string& valid, std::size_t bound) { return valid + std::string(bound + 1 - valid.size(), ' '); }},
      {"well formed, nested past the depth bound",
       [](const std::string& valid, std::size_t) {
         // Replaces the opening brace with a key holding 200 nested arrays, so the text stays one
         // valid object but is 200 levels deep.
         return "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "," + valid.substr(1);
       }},
  };
  auto damage_file = [](const std::filesystem::path& p, const Damage& damage, std::size_t bound) {
    auto bytes = decode_test::read_file(p);
    std::string text = damage(std::string(bytes.begin(), bytes.end()), bound);
    decode_test::write_file(p, std::vector<std::uint8_t>(text.begin(), text.end()));
  };
  // Each case damages an entry's metadata and then, in a second cache, the manifest, each against
  // its own size bound.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cache entry;
    ASSERT_TRUE(entry.write(key_of(1), small_frame(8)));
    auto json = entry.paths.entry_paths(key_of(1)).second;
    damage_file(json, c.damage, decode::kMaxEntryMetadataBytes);
    EXPECT_FALSE(decode::lookup_cached_frame(entry.paths, key_of(1)));
    // Not listed, the damaged pair is removed by the next write's reconcile.
    std::filesystem::remove(entry.paths.manifest_path);
    ASSERT_TRUE(entry.write(key_of(2), small_frame(8)));
    EXPECT_FALSE(std::filesystem::exists(json));

    Cache manifest;
    ASSERT_TRUE(manifest.write(key_of(1), small_frame(8)));
    damage_file(manifest.paths.manifest_path, c.damage, decode::kMaxManifestBytes);
    auto r = manifest.write(key_of(2), small_frame(8));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Failed to parse cache manifest: ", 0), 0u) << r.error();
    EXPECT_TRUE(decode::lookup_cached_frame(manifest.paths, key_of(1))) << "hits go on";
  }
  // A 400 MiB attributes file (sparse) is a miss found by its size alone.
  Cache sparse;
  ASSERT_TRUE(sparse.write(key_of(1), small_frame(8)));
  // Extends the metadata to 419430400 bytes of holes, which take no disk room, so the miss comes
  // from the size check without a read.
  ASSERT_EQ(::truncate(sparse.paths.entry_paths(key_of(1)).second.c_str(), off_t{400} << 20), 0);
  EXPECT_FALSE(decode::lookup_cached_frame(sparse.paths, key_of(1)));
  // The manifest's bound is the larger one: a manifest of many entries is not damaged.
  Cache large;
  ASSERT_TRUE(large.write(key_of(1), small_frame(8)));
  // Each entry is about 114 bytes, so 2000 of them make roughly 228,000 bytes: over the entry
  // bound, within the manifest's.
  std::string text = R"({"entries":[)";
  for (int i = 0; i < 2000; ++i) {
    if (i) text += ',';
    text += R"({"key":")" + key_of(1000 + i) + R"(","pixelDataLength":8,"lastAccessedMs":1})";
  }
  text += "]}";
  ASSERT_GT(text.size(), decode::kMaxEntryMetadataBytes);
  decode_test::write_file(large.paths.manifest_path, std::vector<std::uint8_t>(text.begin(), text.end()));
  EXPECT_TRUE(large.write(key_of(2), small_frame(8)));
}

// The key "../victim" would name tmp/victim.raw. Its huge length would put it up for eviction, but
// as a non-digest it is dropped from the manifest without any file removal.
TEST(CacheWrite, ManifestKeysThatAreNotDigestsNeverNameFilesToRemove) {
  Cache c;
  auto victim = c.tmp.path() / "victim.raw";
  decode_test::write_file(victim, {1});
  decode_test::write_file(c.paths.manifest_path, [] {
    std::string t = R"({"entries":[{"key":"../victim","pixelDataLength":600000000,"lastAccessedMs":1}]})";
    return std::vector<std::uint8_t>(t.begin(), t.end());
  }());
  ASSERT_TRUE(c.write(key_of(1), small_frame(8)));
  EXPECT_TRUE(std::filesystem::exists(victim));
  EXPECT_EQ(c.manifest().size(), 1u);
}

// Entry i has time 1000 + i, so a higher index is newer.
std::vector<DecodeCacheManifestEntry> synthetic(int count, std::uint64_t bytes_each) {
  std::vector<DecodeCacheManifestEntry> entries;
  for (int i = 0; i < count; ++i) entries.push_back({key_of(i), bytes_each, 1000 + static_cast<std::uint64_t>(i)});
  return entries;
}

// Worked cases: 1030 entries over a 1000-entry limit lose only 20 and keep 1010. 30 x 20 MB keeps
// 26 (520 MB) and 25 x 30 MB keeps 17 (510 MB), so the byte bound lies between 520 and 540
// million.
TEST(CacheLimits, EvictsOldestFirstAtMostTwentyPerWrite) {
  TempDir tmp;
  struct Case {
    int count;
    std::uint64_t bytes_each;
    std::size_t left;
  };
  for (const auto& c : std::vector<Case>{{1000, 10, 1000},
                                         {1001, 10, 1000},
                                         {1030, 10, 1010},
                                         {1011, 10, 1000},
                                         {30, 20000000, 26},
                                         {25, 30000000, 17}}) {
    auto entries = synthetic(c.count, c.bytes_each);
    std::reverse(entries.begin(), entries.end());  // the sort, not the input order, decides
    // No entry here has files on disk, and the call still succeeds.
    ASSERT_TRUE(decode::enforce_cache_limits(tmp.path(), entries));
    EXPECT_EQ(entries.size(), c.left) << c.count << " entries of " << c.bytes_each;
    // The survivors are the newest ones, in ascending order.
    EXPECT_EQ(entries.back().key, key_of(c.count - 1));
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](const auto& a, const auto& b) { return a.last_accessed_ms < b.last_accessed_ms; }));
  }
}

// Keys a and b share time 5. With two allowed, the smaller key "a..." goes first, and its two
// files go with it.
TEST(CacheLimits, EqualTimesEvictTheSmallerKeyAndFilesGoWithTheirEntry) {
  Cache c;
  decode::CacheLimits limits;
  limits.max_entries = 2;
  std::vector<DecodeCacheManifestEntry> entries = {
      {"b" + std::string(63, '0'), 1, 5}, {"a" + std::string(63, '0'), 1, 5}, {"c" + std::string(63, '0'), 1, 9}};
  auto [raw, json] = c.paths.entry_paths(entries[1].key);
  decode_test::write_file(raw, {1});
  decode_test::write_file(json, {1});
  ASSERT_TRUE(decode::enforce_cache_limits(c.paths.cache_dir, entries, limits));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key[0], 'b');
  EXPECT_FALSE(std::filesystem::exists(raw));
  EXPECT_FALSE(std::filesystem::exists(json));
}

// 40 + 40 fits in 100. Adding 200 makes 280, so keys 1 and 2 go oldest first, leaving 200, still
// over. Key 3 then evicts itself.
TEST(CacheLimits, AFrameLargerThanTheByteLimitEvictsItselfToo) {
  Cache c;
  decode::CacheLimits limits;
  limits.max_bytes = 100;
  // Apart in time, so that age alone orders them.
  ASSERT_TRUE(c.write(key_of(1), small_frame(40), limits));
  // The 3 ms pauses give each write its own millisecond time, so age alone orders them.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ASSERT_TRUE(c.write(key_of(2), small_frame(40), limits));
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ASSERT_TRUE(c.write(key_of(3), small_frame(200), limits));
  EXPECT_TRUE(c.manifest().empty());
  EXPECT_FALSE(c.has(key_of(1)) || c.has(key_of(2)) || c.has(key_of(3)));
}

}  // namespace
