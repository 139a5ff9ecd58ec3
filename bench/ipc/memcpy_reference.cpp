// The reference for the IPC benchmark: a memcpy of the same sizes in a native process on the same
// machine in the same run, once into freshly mapped memory each time (what a reply pays whose
// buffer the page's engine maps anew, page faults included) and once into a buffer that is reused
// (the copy alone).
// Usage: memcpy_reference <repetitions> <size>...   Prints one JSON object {size: {fresh, reused}}
// with the median milliseconds of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int reps = std::max(1, std::atoi(argv[1]));
  std::printf("{");
  for (int a = 2; a < argc; ++a) {
    std::size_t n = std::strtoull(argv[a], nullptr, 10);
    std::vector<unsigned char> src(n);
    for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<unsigned char>(i * 131 + 7);
    std::vector<double> fresh, reused;
    std::vector<unsigned char> keep(n);
    volatile unsigned sink = 0;
    for (int r = 0; r < reps; ++r) {
      double t0 = now_ms();
      void* mapped = mmap(nullptr, n ? n : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED) return 1;
      auto* dst = static_cast<unsigned char*>(mapped);
      std::memcpy(dst, src.data(), n);
      sink = sink + (n ? dst[n / 2] : 0u);
      double t1 = now_ms();
      munmap(mapped, n ? n : 1);
      fresh.push_back(t1 - t0);
      t0 = now_ms();
      std::memcpy(keep.data(), src.data(), n);
      sink = sink + (n ? keep[n / 3] : 0u);
      reused.push_back(now_ms() - t0);
    }
    std::printf("%s\"%zu\":{\"fresh\":%.4f,\"reused\":%.4f}", a > 2 ? "," : "", n, median(fresh), median(reused));
  }
  std::printf("}\n");
  return 0;
}
