#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// How many processors this process may keep busy at once: not the machine's count but what its
// affinity mask allows, cut further by every CPU quota (cgroup v2 "cpu.max") on the way from its
// own control group up to the root. A container or `taskset` run of 4 processors on an 8-processor
// machine is 4 here. Callable from any thread; the reading touches /proc and /sys only.
namespace common {

struct ProcessorLimits {
  std::size_t online = 1;               // processors the machine has online
  std::optional<std::size_t> affinity;  // processors in the affinity mask, when it could be read
  std::vector<std::string> cpu_max;     // the "cpu.max" texts of the control group and its parents
};

// At least 1. A quota of q microseconds per period p allows ceil(q / p) processors; "max" is none.
std::size_t usable_processors(const ProcessorLimits& limits);

// The "cpu.max" texts from the process's own cgroup v2 group (`proc_self_cgroup`: the text of
// /proc/self/cgroup) up to `cgroup_root`, nearest first; none where the v2 hierarchy is absent.
std::vector<std::string> read_cpu_max_chain(const std::string& proc_self_cgroup,
                                            const std::filesystem::path& cgroup_root);

// This process's limits, read now.
ProcessorLimits read_processor_limits();

// usable_processors(read_processor_limits()).
std::size_t usable_processors();

}  // namespace common
