// The reference for the IPC benchmark: a memcpy of the same sizes in a native process on the same
// machine in the same run:
//   fresh    into freshly mapped memory each time (small pages, faulted in by the copy);
//   huge     the same with huge pages offered before the copy (what the web-process extension does
//            with a new engine buffer);
//   untouched  into memory this process has never had, huge pages offered, measured first for
//            every size before anything is freed, so the machine gives memory it has not handed
//            out lately: on a virtual machine whose host takes free memory back, what the host pays
//            to give it again is in it, which no page size saves. A reply whose engine buffer is
//            memory new to the web process pays this when the machine hands out such memory;
//   reused   into a buffer written before (the copy alone).
// Usage: memcpy_reference <repetitions> <size>...   Prints one JSON object
// {size: {fresh, huge, untouched, reused}} with the median milliseconds of each.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr std::size_t huge_page = 2u * 1024 * 1024;

unsigned char* aligned_in(void* mapped) {
  auto at = (reinterpret_cast<std::uintptr_t>(mapped) + huge_page - 1) & ~(huge_page - 1);
  return reinterpret_cast<unsigned char*>(at);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int reps = std::max(1, std::atoi(argv[1]));
  std::vector<std::size_t> sizes;
  for (int a = 2; a < argc; ++a) sizes.push_back(std::strtoull(argv[a], nullptr, 10));
  std::size_t largest = *std::max_element(sizes.begin(), sizes.end());
  std::vector<unsigned char> src(largest);
  for (std::size_t i = 0; i < largest; ++i) src[i] = static_cast<unsigned char>(i * 131 + 7);
  volatile unsigned sink = 0;

  // Never-touched memory first, for all sizes, while this process has freed nothing: fewer
  // repetitions, since all of it is held until the end.
  int untouched_reps = std::min(reps, 5);
  std::vector<std::vector<double>> untouched(sizes.size());
  std::vector<std::pair<void*, std::size_t>> held;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    std::size_t n = sizes[k];
    for (int r = 0; r < untouched_reps && n; ++r) {
      std::size_t length = n + huge_page;
      void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED) return 1;
      held.emplace_back(mapped, length);
      auto* dst = aligned_in(mapped);
      double t0 = now_ms();
      madvise(dst, n, MADV_HUGEPAGE);
      std::memcpy(dst, src.data(), n);
      sink = sink + dst[n / 2];
      untouched[k].push_back(now_ms() - t0);
    }
    if (untouched[k].empty()) untouched[k].push_back(0);
  }
  for (const auto& [mapped, length] : held) munmap(mapped, length);

  std::printf("{");
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    std::size_t n = sizes[k];
    std::vector<double> fresh, huge, reused;
    std::vector<unsigned char> keep(n);
    for (int r = 0; r < reps; ++r) {
      for (bool offer : {false, true}) {
        std::size_t length = (n ? n : 1) + huge_page;
        double t0 = now_ms();
        void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return 1;
        auto* dst = aligned_in(mapped);
        if (offer) madvise(dst, n, MADV_HUGEPAGE);
        std::memcpy(dst, src.data(), n);
        sink = sink + (n ? dst[n / 2] : 0u);
        double t1 = now_ms();
        munmap(mapped, length);
        (offer ? huge : fresh).push_back(t1 - t0);
      }
      double t0 = now_ms();
      std::memcpy(keep.data(), src.data(), n);
      sink = sink + (n ? keep[n / 3] : 0u);
      reused.push_back(now_ms() - t0);
    }
    std::printf("%s\"%zu\":{\"fresh\":%.4f,\"huge\":%.4f,\"untouched\":%.4f,\"reused\":%.4f}", k ? "," : "", n,
                median(fresh), median(huge), median(untouched[k]), median(reused));
  }
  std::printf("}\n");
  return 0;
}
