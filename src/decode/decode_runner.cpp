#include "decode/decode_runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "decode/dicom_file.hpp"
#include "decode/frame_decoder.hpp"
#include "decode/text_util.hpp"

namespace decode {

namespace {

std::ostream& log_of(const DecodeRuntime& runtime) { return runtime.log ? *runtime.log : std::cerr; }

// One write per line, so that lines of concurrent decodes do not interleave mid-line.
void log_line(const DecodeRuntime& runtime, const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  log_of(runtime) << line + "\n" << std::flush;
}

long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string timeout_text(std::chrono::milliseconds limit) {
  std::string amount = limit.count() % 1000 == 0 ? fmt::format("{}s", limit.count() / 1000)
                                                 : fmt::format("{}ms", limit.count());
  return fmt::format("Native decode timed out after {} while waiting on the bounded blocking pool.", amount);
}

}  // namespace

const DecodeRuntime& DecodeRuntime::standard() {
  static const DecodeRuntime runtime;
  return runtime;
}

ThreadPool& decode_pool() {
  static ThreadPool pool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8));
  return pool;
}

Result<DecodedFrame, DecodeError> decode_frame_impl_with_cache(const std::filesystem::path& canonical,
                                                               std::uint32_t frame_index,
                                                               const DecodeCachePaths& paths, bool debug,
                                                               const DecodeRuntime& runtime) {
  auto start = std::chrono::steady_clock::now();
  std::string label = redact_path_for_log(canonical.native());
  if (runtime.before_decode) runtime.before_decode();

  auto file = open_dicom_file(canonical);
  if (!file) return fail(DecodeError{"decode", "Failed to open DICOM file: " + file.error()});

  auto key = compute_cache_key(**file, canonical, frame_index);
  if (!key) log_line(runtime, "Skipping decode cache key generation: " + key.error());

  if (key) {
    if (auto hit = lookup_cached_frame(paths, *key)) {
      if (debug) {
        log_line(runtime, fmt::format("[native-decode] cache-hit path={} frame={} pixel_bytes={} rows={} cols={} "
                                      "elapsed_ms={}",
                                      label, frame_index, hit->pixel_data_length, hit->rows, hit->cols,
                                      elapsed_ms(start)));
      }
      return std::move(*hit);
    }
  }

  auto frame = decode_frame_from_object(**file, frame_index, canonical);
  if (!frame) return frame;

  if (key) {
    // Lazily read pixel data may come from a file rewritten after the key was made.
    auto after = identity_of_path(canonical);
    Result<void> written;
    if (!after || !(*after == (*file)->identity_at_open())) {
      written = fail(std::string("the file changed while it was decoded"));
    } else {
      std::lock_guard io(decode_cache_io_lock());
      written = write_cached_frame(paths, *key, *frame, runtime.limits);
    }
    if (!written) log_line(runtime, fmt::format("Skipping decode cache write for {}: {}", label, written.error()));
  }
  if (debug) {
    log_line(runtime, fmt::format("[native-decode] cache-miss path={} frame={} pixel_bytes={} rows={} cols={} "
                                  "elapsed_ms={}",
                                  label, frame_index, frame->pixel_data_length, frame->rows, frame->cols,
                                  elapsed_ms(start)));
  }
  return frame;
}

Result<DecodedFrame, DecodeError> run_decode_with_timeout(const std::filesystem::path& canonical,
                                                          std::uint32_t frame_index, const DecodeCachePaths& paths,
                                                          bool debug, const DecodeRuntime& runtime) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<DecodedFrame, DecodeError>> result;
  };
  auto shared = std::make_shared<Shared>();
  ThreadPool& pool = runtime.pool ? *runtime.pool : decode_pool();
  // The task owns copies of everything it uses: it may outlive this call.
  pool.submit([shared, canonical, frame_index, paths, debug, runtime]() {
    Result<DecodedFrame, DecodeError> result = fail(DecodeError{"decode", ""});
    try {
      result = decode_frame_impl_with_cache(canonical, frame_index, paths, debug, runtime);
    } catch (const std::exception& e) {
      result = fail(DecodeError{"decode", std::string("Native decode worker ended before producing a result: ") +
                                              e.what()});
    } catch (...) {
      result = fail(DecodeError{"decode", "Native decode worker ended before producing a result: unknown failure"});
    }
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(result);
    shared->done.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_for(lock, runtime.timeout, [&] { return shared->result.has_value(); })) {
    return fail(DecodeError{"decode-timeout", timeout_text(runtime.timeout)});
  }
  return std::move(*shared->result);
}

}  // namespace decode
