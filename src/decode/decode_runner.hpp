#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>

#include "common/result.hpp"
#include "common/thread_pool.hpp"
#include "decode/decode_cache.hpp"
#include "decode/decode_error.hpp"
#include "decode/decoded_frame.hpp"

namespace decode {

// How a decode runs. The command bodies already run on a worker of ThreadPool::blocking(), so the
// parse and decode go to a pool of their own: waiting there on a task queued behind ourselves
// could deadlock the shared pool.
struct DecodeRuntime {
  std::chrono::milliseconds timeout{30000};
  ThreadPool* pool = nullptr;  // null: decode_pool()
  // Runs on the decode thread before the file is opened; tests use it to make a decode slow.
  std::function<void()> before_decode;
  std::ostream* log = nullptr;  // null: standard error
  CacheLimits limits;

  // The runtime of the real program: 30 s, the decode pool, standard error.
  static const DecodeRuntime& standard();
};

// The pool that runs parses and decodes.
ThreadPool& decode_pool();

// Open and parse, cache key, lookup, decode, cache write. Runs on a decode thread.
Result<DecodedFrame, DecodeError> decode_frame_impl_with_cache(const std::filesystem::path& canonical,
                                                               std::uint32_t frame_index,
                                                               const DecodeCachePaths& paths, bool debug,
                                                               const DecodeRuntime& runtime);

// Runs decode_frame_impl_with_cache on the runtime's pool and waits at most its timeout (which
// also covers time spent queued). A task that times out is not cancelled: it finishes, writes
// the cache and its result is dropped.
Result<DecodedFrame, DecodeError> run_decode_with_timeout(const std::filesystem::path& canonical,
                                                          std::uint32_t frame_index, const DecodeCachePaths& paths,
                                                          bool debug, const DecodeRuntime& runtime);

}  // namespace decode
