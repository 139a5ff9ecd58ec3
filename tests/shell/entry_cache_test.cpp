#include "shell/assets/entry_cache.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// A table of `names` (in key order), each entry's bytes its key repeated to `size` bytes.
struct Table {
  std::vector<std::string> keys;
  std::vector<std::string> raws;
  std::vector<unsigned char> blob;
  std::vector<assets::AssetEntry> entries;
  assets::AssetTable table{};

  Table(std::vector<std::string> names, std::size_t size) : keys(std::move(names)) {
    for (const auto& key : keys) {
      std::string raw;
      while (raw.size() < size) raw += key + std::to_string(raw.size());
      raw.resize(size);
      std::size_t out_size = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
      std::vector<unsigned char> out(out_size);
      EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                        reinterpret_cast<const uint8_t*>(raw.data()), &out_size, out.data()));
      entries.push_back({nullptr, blob.size(), out_size, raw.size()});
      blob.insert(blob.end(), out.begin(), out.begin() + static_cast<long>(out_size));
      raws.push_back(std::move(raw));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) entries[i].key = keys[i].c_str();
    table = {entries.data(), entries.size(), blob.data(), blob.size()};
  }
  const assets::AssetEntry& at(std::size_t i) const { return entries[i]; }
};

std::string text(const assets::EntryCache::Bytes& b) { return std::string(b->begin(), b->end()); }

}  // namespace

TEST(EntryCache, KeepsWhatItDecompressedAndLetsTheLeastRecentlyUsedGoFirst) {
  Table t({"/s/1.dcm", "/s/2.dcm", "/s/3.dcm", "/s/4.dcm"}, 1000);
  assets::EntryCache cache(t.table, 2500);  // two entries fit
  auto first = cache.get(t.at(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(text(*first), t.raws[0]);
  auto again = cache.get(t.at(0));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());  // from memory, not decompressed again
  ASSERT_TRUE(cache.get(t.at(1)));
  ASSERT_TRUE(cache.get(t.at(0)));  // 0 is now the more recently used
  ASSERT_TRUE(cache.get(t.at(2)));
  EXPECT_TRUE(cache.holds(t.at(0)));
  EXPECT_FALSE(cache.holds(t.at(1)));
  EXPECT_TRUE(cache.holds(t.at(2)));
  EXPECT_EQ(cache.kept_bytes(), 2000u);
  // A let-go entry is decompressed anew, with the same bytes.
  auto back = cache.get(t.at(1));
  ASSERT_TRUE(back);
  EXPECT_EQ(text(*back), t.raws[1]);
  // An entry larger than the bound is served and not kept.
  assets::EntryCache small(t.table, 999);
  auto served = small.get(t.at(3));
  ASSERT_TRUE(served);
  EXPECT_EQ(text(*served), t.raws[3]);
  EXPECT_FALSE(small.holds(t.at(3)));
  EXPECT_EQ(small.kept_bytes(), 0u);
}

TEST(EntryCache, ReadsAheadTheFollowingEntriesOfTheSameFolderOnly) {
  Table t({"/a/9.dcm", "/s/1.dcm", "/s/2.dcm", "/s/3.dcm", "/s/4.dcm", "/t/1.dcm"}, 500);
  assets::EntryCache cache(t.table, 1 << 20);
  ASSERT_TRUE(cache.get(t.at(3)));
  auto claimed = cache.claim_ahead(t.at(1), 10);
  // 3 is held already; the folder ends before /t/.
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_EQ(claimed[0], &t.at(2));
  EXPECT_EQ(claimed[1], &t.at(4));
  // Claimed once: a second fetch does not claim them again.
  EXPECT_TRUE(cache.claim_ahead(t.at(1), 10).empty());
  cache.read_ahead(*claimed[1]);
  EXPECT_TRUE(cache.holds(t.at(4)));
  // A fetch of a claimed entry whose read-ahead has not started takes it over instead of waiting
  // (the read-ahead may be queued behind that fetch); the read-ahead then does nothing.
  auto taken = cache.get(*claimed[0]);
  ASSERT_TRUE(taken);
  EXPECT_EQ(text(*taken), t.raws[2]);
  cache.read_ahead(*claimed[0]);
  auto held = cache.get(t.at(2));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->get(), taken->get());
  EXPECT_EQ(cache.claim_ahead(t.at(1), 1).size(), 0u);
  EXPECT_TRUE(cache.claim_ahead(t.at(5), 10).empty());  // the table's last entry
}

TEST(EntryCache, ConcurrentFetchesOfOneEntryGetItsBytesAndADamagedEntryIsAnErrorNotKept) {
  Table t({"/s/1.dcm", "/s/2.dcm"}, 300000);
  assets::EntryCache cache(t.table, 1 << 20);
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      auto b = cache.get(t.at(i % 2));
      seen[i] = b ? text(*b) : b.error();
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], t.raws[i % 2]) << i;
  EXPECT_EQ(cache.kept_bytes(), 600000u);

  Table damaged({"/s/1.dcm"}, 1000);
  damaged.entries[0].raw_size += 1;
  assets::EntryCache broken(damaged.table, 1 << 20);
  EXPECT_FALSE(broken.get(damaged.at(0)));
  EXPECT_FALSE(broken.holds(damaged.at(0)));
  EXPECT_FALSE(broken.get(damaged.at(0)));  // tried again, not a stuck slot

  // A decompression that throws (its size cannot be had) leaves no slot under way either: the next
  // fetch throws too instead of waiting for ever on the first.
  Table vast({"/s/1.dcm"}, 1000);
  vast.entries[0].raw_size = SIZE_MAX;
  assets::EntryCache overflowing(vast.table, 1 << 20);
  EXPECT_THROW((void)overflowing.get(vast.at(0)), std::length_error);
  ASSERT_FALSE(overflowing.under_way(vast.at(0)));
  EXPECT_THROW((void)overflowing.get(vast.at(0)), std::length_error);
}

TEST(EntryCache, LetsWhatItKeepsGoOnlyAfterItWasIdleAndLeavesEntriesUnderWay) {
  using namespace std::chrono_literals;
  Table t({"/s/1.dcm", "/s/2.dcm", "/s/3.dcm"}, 1000);
  assets::EntryCache cache(t.table, 10000);
  auto held = cache.get(t.at(0));
  ASSERT_TRUE(held);
  auto claimed = cache.claim_ahead(t.at(0), 1);
  ASSERT_EQ(claimed.size(), 1u);
  const auto now = assets::EntryCache::Clock::now();
  EXPECT_FALSE(cache.trim_if_idle(now + 10s, 30s));  // used too recently
  EXPECT_TRUE(cache.holds(t.at(0)));
  EXPECT_TRUE(cache.trim_if_idle(now + 31s, 30s));
  EXPECT_FALSE(cache.holds(t.at(0)));
  EXPECT_EQ(cache.kept_bytes(), 0u);
  EXPECT_FALSE(cache.trim_if_idle(now + 62s, 30s));  // nothing left to let go
  // Bytes handed out before stay the caller's; the entry under way still completes and is kept.
  EXPECT_EQ(text(*held), t.raws[0]);
  cache.read_ahead(*claimed[0]);
  EXPECT_TRUE(cache.holds(t.at(1)));
  auto again = cache.get(t.at(0));
  ASSERT_TRUE(again);
  EXPECT_EQ(text(*again), t.raws[0]);
  EXPECT_EQ(cache.kept_bytes(), 2000u);
}
