// An import's listing kept in the backend: the capped walk, the header probes named by place, and
// the set of kept listings.

#include "scan/import_listing.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "scan/header_batch.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Makes the parent folders first, since the stream does not create them, and writes in binary so
// the file holds exactly the given bytes; a 300-character string gives the 300-byte size checked
// below.
void put_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Each environment has its own temporary folder. incoming is built from the canonical temp path,
// so the expected paths below are spelled as the listing reports them. The folder is granted to
// the fake app, while the allowed set starts empty.
struct ListingEnv {
  TempDir tmp;
  FakeApp app;
  AllowedPaths allowed;
  fs::path incoming;
  ListingEnv() {
    incoming = fs::canonical(tmp.path()) / "incoming";
    fs::create_directories(incoming);
    app.grants.insert(incoming);
  }
};

// One file of a header reply's trailer.
struct Tail {
  // Position of the file in the listing; the trailer keeps the order the entries were asked in.
  std::uint32_t entry;
  double size;
  std::string shown;
  // The raw path bytes, left empty when the shown text already is the path.
  std::string bytes;
};

// The records of read_scan_headers' reply are passed over; the trailer after them is read.
std::vector<Tail> trailer_of(const std::vector<std::uint8_t>& reply) {
  // Copies four bytes at an offset in host byte order, so an unaligned offset is fine.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, reply.data() + at, 4);
    return v;
  };
  std::uint32_t count = u32(0);
  std::size_t at = 4;
  // A record is one status byte, a four-byte probe value, a four-byte length at record offset 5,
  // and that many bytes. A record carrying 100 bytes therefore spans 109.
  for (std::uint32_t i = 0; i < count; ++i) at += 9 + u32(at + 5);
  std::vector<Tail> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    // A trailer item is a u32 entry, an eight-byte double size, a u32 length with the shown text,
    // then a u32 length with the raw bytes. The size is filled by the memcpy below.
    Tail t{u32(at), 0, {}, {}};
    std::memcpy(&t.size, reply.data() + at + 4, 8);
    std::uint32_t n = u32(at + 12);
    t.shown.assign(reinterpret_cast<const char*>(reply.data() + at + 16), n);
    at += 16 + n;
    std::uint32_t raw = u32(at);
    t.bytes.assign(reinterpret_cast<const char*>(reply.data() + at + 4), raw);
    at += 4 + raw;
    out.push_back(t);
  }
  EXPECT_EQ(at, reply.size()) << "nothing after the trailer";
  return out;
}

TEST(ImportListing, ListsSortedKeepsTheBytesOfEveryNameAndAddsTheRootOnlyWhenComplete) {
  ListingEnv env;
  put_file(env.incoming / "b/2.dcm", std::string(300, 'b'));
  put_file(env.incoming / "a.dcm", std::string(10, 'a'));
  put_file(env.incoming / std::string("c\xff.dcm"), "latin");
  // The cap of 10 is above the three files, so the listing is complete. Sources sort by their
  // bytes: a.dcm, then b/2.dcm, then the name holding 0xFF.
  auto outcome = scan::list_import_roots({env.incoming.string()}, 20, 10, env.allowed, env.app);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(outcome->listing);
  const auto& l = *outcome->listing;
  ASSERT_EQ(l.sources.size(), 3u);
  EXPECT_EQ(l.sources[0], (env.incoming / "a.dcm").string());
  EXPECT_EQ(l.sources[1], (env.incoming / "b/2.dcm").string());
  EXPECT_EQ(l.sources[2], (env.incoming / std::string("c\xff.dcm")).string()) << "the bytes that open the file";
  // The invalid byte 0xFF becomes U+FFFD, the three bytes EF BF BD. This happens in the shown form
  // only.
  EXPECT_EQ(l.shown[2], (env.incoming / "c\xEF\xBF\xBD.dcm").string()) << "shown with a replacement character";
  EXPECT_EQ(l.sizes, (std::vector<std::uint64_t>{10, 300, 5}));
  EXPECT_TRUE(env.allowed.covering_root(env.incoming / "a.dcm"));

  ListingEnv capped;
  for (int i = 0; i < 3; ++i) put_file(capped.incoming / (std::to_string(i) + ".dcm"), "x");
  // With three files against a cap of 2, the call still succeeds. It carries no listing, only the
  // cap it stopped at.
  auto too_large = scan::list_import_roots({capped.incoming.string()}, 20, 2, capped.allowed, capped.app);
  ASSERT_TRUE(too_large) << too_large.error();
  EXPECT_FALSE(too_large->listing);
  EXPECT_EQ(too_large->cap, 2u);
  EXPECT_FALSE(capped.allowed.covering_root(capped.incoming / "0.dcm")) << "no root from a listing past its cap";

  ListingEnv ungranted;
  // With no grants, the root itself is refused as an error, not answered with an empty listing.
  ungranted.app.grants.clear();
  auto refused = scan::list_import_roots({ungranted.incoming.string()}, 20, 10, ungranted.allowed, ungranted.app);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("outside granted scope"), std::string::npos) << refused.error();
}

TEST(ImportListing, HeadersNamedByPlaceCarryTheirPlaceSizeAndShownPath) {
  ListingEnv env;
  put_file(env.incoming / "a.dcm", std::string(10, 'a'));
  put_file(env.incoming / std::string("b\xff.dcm"), std::string(70000, 'b'));
  auto outcome = scan::list_import_roots({env.incoming.string()}, 20, 10, env.allowed, env.app);
  ASSERT_TRUE(outcome && outcome->listing);
  const auto& l = *outcome->listing;

  // Entries are asked out of order, {1, 0}, with a probe limit of 65536, and the trailer keeps
  // that order.
  auto reply = scan::read_import_headers(l, {1, 0}, 65536, env.allowed, env.app);
  ASSERT_TRUE(reply) << reply.error();
  // The records are read_scan_headers' own: the non-UTF-8 name was opened by its bytes.
  std::uint32_t count, probe;
  std::memcpy(&count, reply->data(), 4);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ((*reply)[4], static_cast<std::uint8_t>(scan::HeaderProbeStatus::Read));
  std::memcpy(&probe, reply->data() + 5, 4);
  EXPECT_EQ(probe, 65536u);
  auto tail = trailer_of(*reply);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].entry, 1u);
  EXPECT_EQ(tail[0].size, 70000.0);
  EXPECT_EQ(tail[0].shown, l.shown[1]);
  EXPECT_EQ(tail[0].bytes, (env.incoming / std::string("b\xff.dcm")).string()) << "the bytes beside the text";
  EXPECT_EQ(tail[1].entry, 0u);
  EXPECT_EQ(tail[1].size, 10.0);
  EXPECT_EQ(tail[1].shown, (env.incoming / "a.dcm").string());
  EXPECT_EQ(tail[1].bytes, "") << "no bytes where the text is the path";

  // Entry 2 is one past the end of a two-file listing and fails the whole call.
  auto outside = scan::read_import_headers(l, {2}, 65536, env.allowed, env.app);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "read_import_headers: no file 2 in a listing of 2");
}

TEST(ImportListing, KeepsTheNewestListingsFindsThemByJobAndLetsThemGo) {
  scan::ImportListings listings;
  auto one = [](std::uint64_t size) {
    auto l = std::make_shared<scan::ImportListing>();
    l->sizes.push_back(size);
    return std::shared_ptr<const scan::ImportListing>(l);
  };
  // i runs from 0 through kKept, keeping kKept + 1 listings, one past the bound, so exactly job-0
  // should be dropped.
  for (std::uint64_t i = 0; i <= scan::ImportListings::kKept; ++i) listings.keep("job-" + std::to_string(i), one(i));
  EXPECT_FALSE(listings.find("job-0")) << "the oldest is let go past the bound";
  for (std::uint64_t i = 1; i <= scan::ImportListings::kKept; ++i) {
    auto found = listings.find("job-" + std::to_string(i));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->sizes[0], i);
  }
  // Keeping under a job name already held replaces that listing instead of adding a second.
  listings.keep("job-1", one(99));
  EXPECT_EQ(listings.find("job-1")->sizes[0], 99u) << "a job listed again takes its new listing";
  listings.end("job-2");
  EXPECT_FALSE(listings.find("job-2"));
  EXPECT_TRUE(listings.find("job-3"));
}

}  // namespace
