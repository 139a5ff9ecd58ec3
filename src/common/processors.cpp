/*
 * Works out how many processors the process can use: the online count, capped by the affinity mask
 * and by each cgroup v2 cpu.max quota from its own group up to the root. read_processor_limits
 * gathers the raw inputs from sysconf, sched_getaffinity and the files under /sys/fs/cgroup;
 * usable_processors reduces them to one number, so the arithmetic can be fed made-up limits.
 */
#include "common/processors.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

namespace common {
namespace {

std::optional<std::size_t> quota_processors(const std::string& cpu_max) {
  // "<quota> <period>", or "max <period>" for no quota; both in microseconds.
  std::istringstream in(cpu_max);
  std::string quota_text;
  unsigned long long period = 0;
  if (!(in >> quota_text >> period) || quota_text == "max" || period == 0) return std::nullopt;
  unsigned long long quota = 0;
  auto [end, ec] = std::from_chars(quota_text.data(), quota_text.data() + quota_text.size(), quota);
  if (ec != std::errc{} || end != quota_text.data() + quota_text.size() || quota == 0) return std::nullopt;
  // Rounds up: quota 150000 over period 100000 gives 2, and 50000 over 100000 gives 1.
  return static_cast<std::size_t>((quota + period - 1) / period);
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream out;
  out << in.rdbuf();
  // Empty when the file could not be opened or read, which callers treat as no quota.
  return in ? out.str() : std::string();
}

}  // namespace

std::size_t usable_processors(const ProcessorLimits& limits) {
  std::size_t count = std::max<std::size_t>(limits.online, 1);
  // An affinity of 0 is ignored rather than driving the count to zero.
  if (limits.affinity && *limits.affinity > 0) count = std::min(count, *limits.affinity);
  for (const auto& text : limits.cpu_max) {
    if (auto quota = quota_processors(text)) count = std::min(count, *quota);
  }
  return std::max<std::size_t>(count, 1);
}

std::vector<std::string> read_cpu_max_chain(const std::string& proc_self_cgroup,
                                            const std::filesystem::path& cgroup_root) {
  // The v2 hierarchy's line is "0::<path>"; a v1-only system has none.
  std::istringstream lines(proc_self_cgroup);
  std::string line;
  std::optional<std::string> group;
  while (std::getline(lines, line)) {
    // When several lines start with 0::, the last one wins.
    if (line.rfind("0::", 0) == 0) group = line.substr(3);
  }
  std::vector<std::string> chain;
  if (!group) return chain;
  std::filesystem::path relative = std::filesystem::path(*group).relative_path().lexically_normal();
  // A path that climbs out of the hierarchy (a group outside this namespace's view) reads nothing.
  if (!relative.empty() && *relative.begin() == "..") return chain;
  for (;;) {
    std::string text = read_text(cgroup_root / relative / "cpu.max");
    if (!text.empty()) chain.push_back(text);
    // For group /user.slice/app this reads app's, then user.slice's, then the root's cpu.max; the
    // root is read with an empty relative path, then the loop stops.
    if (relative.empty() || relative == ".") break;
    relative = relative.parent_path();
  }
  return chain;
}

ProcessorLimits read_processor_limits() {
  ProcessorLimits limits;
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  limits.online = online > 0 ? static_cast<std::size_t>(online) : std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) limits.affinity = static_cast<std::size_t>(CPU_COUNT(&set));
  limits.cpu_max = read_cpu_max_chain(read_text("/proc/self/cgroup"), "/sys/fs/cgroup");
  return limits;
}

std::size_t usable_processors() { return usable_processors(read_processor_limits()); }

}  // namespace common
