#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "common/decode_error.hpp"
#include "common/result.hpp"
#include "decode/decode_cache.hpp"
#include "decode/decoded_frame.hpp"
#include "decode/helper_pool.hpp"

namespace decode {

// How a decode runs. The parse and the frame decode happen in a helper process of the pool; the
// calling worker opens the file, looks the cache up, writes it, and waits on the helper.
struct DecodeRuntime {
  std::chrono::milliseconds timeout{30000};
  HelperPool* helpers = nullptr;  // null: HelperPool::standard()
  std::ostream* log = nullptr;    // null: standard error
  CacheLimits limits;

  // The runtime of the real program: 30 s, the standard helper pool, standard error.
  static const DecodeRuntime& standard();
};

// The hit's diagnostics in debug mode: its line and its time in microseconds since `start`.
void log_cache_hit(const DecodeRuntime& runtime, bool debug, const std::string& label, std::uint32_t frame_index,
                   const DecodedFrame& hit, std::chrono::steady_clock::time_point start);

// Open, parse (in a helper), cache key, lookup, decode (in the helper), cache write, all before
// `deadline`. Runs on the caller's worker.
Result<DecodedFrame, DecodeError> decode_frame_impl_with_cache(const std::filesystem::path& canonical,
                                                               std::uint32_t frame_index, const DecodeCachePaths& paths,
                                                               bool debug, const DecodeRuntime& runtime,
                                                               std::chrono::steady_clock::time_point deadline);

// Runs decode_frame_impl_with_cache under the runtime's time limit, which ends at `deadline`
// (set from the request's arrival; none: the limit from now) and so covers the wait for a worker and for a free helper
// too. A request that gets no helper in time, or whose helper is still working at the limit (it is
// killed and replaced), fails with "decode-timeout".
Result<DecodedFrame, DecodeError> run_decode_with_timeout(
    const std::filesystem::path& canonical, std::uint32_t frame_index, const DecodeCachePaths& paths, bool debug,
    const DecodeRuntime& runtime, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace decode
