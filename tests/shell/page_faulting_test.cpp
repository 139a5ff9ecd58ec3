// The web-process extension's faulting of new reply buffers, on plain memory (no engine): the bytes
// stay what they were, and huge pages are offered only inside the mapping the buffer lies in.
#include "shell/reuse/page_faulting.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t MiB = 1024u * 1024;
constexpr std::uintptr_t extent = 2 * MiB;

// The VmFlags line of the mapping of this process that holds `at`.
std::string vm_flags_of(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  auto where = reinterpret_cast<std::uintptr_t>(at);
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long begin = 0;
    unsigned long end = 0;
    char dash = 0;
    if (std::sscanf(line.c_str(), "%lx%c%lx", &begin, &dash, &end) == 3 && dash == '-' &&
        line.find(' ') != std::string::npos && line.find(':') > line.find(' ')) {
      inside = begin <= where && where < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

bool offered_huge(const void* at) { return vm_flags_of(at).find(" hg") != std::string::npos; }

// A 2 MiB-aligned mapping of `size` bytes (the rest of what was mapped to align it is let go).
std::uint8_t* aligned_mapping(std::size_t size) {
  void* mapped = mmap(nullptr, size + extent, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto at = reinterpret_cast<std::uintptr_t>(mapped);
  auto begin = (at + extent - 1) & ~(extent - 1);
  if (begin > at) munmap(mapped, begin - at);
  std::size_t after = at + size + extent - (begin + size);
  if (after) munmap(reinterpret_cast<void*>(begin + size), after);
  return reinterpret_cast<std::uint8_t*>(begin);
}

TEST(PageFaulting, ABufferAtTheEndOfItsMappingIsOfferedHugePagesThereAndNowhereElse) {
  // Two mappings side by side that differ in one flag, so they stay two: the buffer ends 1 MiB into
  // the last extent of the first, whose rest the second mapping holds.
  std::uint8_t* region = aligned_mapping(8 * MiB);
  ASSERT_NE(region, nullptr);
  std::uint8_t* neighbour = region + 5 * MiB;
  ASSERT_EQ(madvise(neighbour, 3 * MiB, MADV_DONTDUMP), 0);
  ASSERT_FALSE(offered_huge(region));
  ASSERT_FALSE(offered_huge(neighbour));
  std::uint8_t* buffer = region + 1 * MiB;
  reuse::PageFaulting::offer_huge_pages(buffer, 4 * MiB);
  // The extent before the buffer, inside its own mapping, is offered whole ...
  EXPECT_TRUE(offered_huge(region));
  EXPECT_TRUE(offered_huge(buffer + 4 * MiB - 1));
  // ... the mapping beside it, though in the same extent, is not.
  EXPECT_FALSE(offered_huge(neighbour));
  EXPECT_FALSE(offered_huge(region + 8 * MiB - 1));
  munmap(region, 8 * MiB);
}

TEST(PageFaulting, SmallBuffersAreNotOffered) {
  std::uint8_t* region = aligned_mapping(2 * MiB);
  ASSERT_NE(region, nullptr);
  reuse::PageFaulting::offer_huge_pages(region + 4096, reuse::PageFaulting::huge_from - 1);
  EXPECT_FALSE(offered_huge(region));
  munmap(region, 2 * MiB);
}

TEST(PageFaulting, FaultedInBuffersAreZeroAndAllInWhicheverThreadTookEachPart) {
  for (std::size_t size : {3 * MiB + 4096 * 3 + 17, 8 * MiB, std::size_t{300} * 1024}) {
    std::uint8_t* region = aligned_mapping(size + extent);
    ASSERT_NE(region, nullptr);
    std::uint8_t* buffer = region + 12288;
    reuse::PageFaulting::shared().now(buffer, size);
    std::vector<unsigned char> in((size + 4095) / 4096 + 1);
    auto first = reinterpret_cast<std::uintptr_t>(buffer) & ~std::uintptr_t{4095};
    std::size_t span = reinterpret_cast<std::uintptr_t>(buffer) + size - first;
    ASSERT_EQ(mincore(reinterpret_cast<void*>(first), span, in.data()), 0);
    std::size_t resident = 0;
    for (std::size_t i = 0; i < (span + 4095) / 4096; ++i) resident += in[i] & 1u;
    EXPECT_EQ(resident, (span + 4095) / 4096) << size;
    std::vector<std::uint8_t> zero(size, 0);
    EXPECT_EQ(std::memcmp(buffer, zero.data(), size), 0) << size;
    munmap(region, size + extent);
  }
}

}  // namespace
