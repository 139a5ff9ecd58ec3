#include "decode/decode_runner.hpp"

#include <fmt/format.h>

#include <iostream>
#include <mutex>

#include "decode/cache_key.hpp"
#include "decode/cache_key_index.hpp"
#include "decode/dicom_file.hpp"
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

long long elapsed_us(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

// The same decode's time at the microsecond, for benchmarks: the line above keeps its own form.
std::string timing_line(const char* outcome, const std::string& label, std::uint32_t frame_index, long long us) {
  return fmt::format("[native-decode] timing outcome={} path={} frame={} elapsed_us={}", outcome, label, frame_index,
                     us);
}

}  // namespace

void log_cache_hit(const DecodeRuntime& runtime, bool debug, const std::string& label, std::uint32_t frame_index,
                   const DecodedFrame& hit, std::chrono::steady_clock::time_point start) {
  if (!debug) return;
  long long us = elapsed_us(start);
  log_line(runtime, fmt::format("[native-decode] cache-hit path={} frame={} pixel_bytes={} rows={} cols={} "
                                "elapsed_ms={}",
                                label, frame_index, hit.pixel_data_length, hit.rows, hit.cols, us / 1000));
  log_line(runtime, timing_line("cache-hit", label, frame_index, us));
}

const DecodeRuntime& DecodeRuntime::standard() {
  static const DecodeRuntime runtime;
  return runtime;
}

Result<DecodedFrame, DecodeError> decode_frame_impl_with_cache(const std::filesystem::path& canonical,
                                                               std::uint32_t frame_index, const DecodeCachePaths& paths,
                                                               bool debug, const DecodeRuntime& runtime,
                                                               std::chrono::steady_clock::time_point deadline) {
  auto start = std::chrono::steady_clock::now();
  std::string label = redact_path_for_log(canonical.native());

  auto log_hit = [&](const DecodedFrame& hit) { log_cache_hit(runtime, debug, label, frame_index, hit, start); };
  // An unchanged file whose key is known is a hit without being opened, parsed or given a helper.
  if (auto hit = lookup_remembered_frame(paths, canonical, frame_index)) {
    log_hit(*hit);
    return std::move(*hit);
  }

  // The file is opened here, never in the helper, which only ever sees the descriptor.
  auto source = open_decode_source(canonical);
  if (!source) return fail(DecodeError{"decode", "Failed to open DICOM file: " + source.error()});

  HelperPool& pool = runtime.helpers ? *runtime.helpers : HelperPool::standard();
  QUILLORA_TRY(lease, pool.acquire(deadline, limit_text(runtime.timeout)));
  QUILLORA_TRY(opened, lease.open(source->fd.get()));
  source->fd.reset();
  if (!opened.ok) return fail(DecodeError{"decode", "Failed to open DICOM file: " + opened.error});

  auto key = compute_cache_key(source->identity, opened.sop_instance_uid.value_or(""), opened.transfer_syntax_uid,
                               canonical, frame_index);
  if (!key) log_line(runtime, "Skipping decode cache key generation: " + key.error());

  if (key) {
    if (auto hit = lookup_cached_frame(paths, *key)) {
      lease.close_file();
      remember_cache_key(canonical, frame_index, source->identity, *key);
      log_hit(*hit);
      return std::move(*hit);
    }
  }

  auto frame = lease.decode(frame_index, canonical.string());
  { auto done = std::move(lease); }  // the helper is free again before the cache write
  // A failed decode, a helper that stopped among them, leaves the cache as it was.
  if (!frame) return frame;

  if (key) {
    // Lazily read pixel data may come from a file rewritten after the key was made.
    auto after = identity_of_path(canonical);
    Result<void> written;
    if (!after || !(*after == source->identity)) {
      written = fail(std::string("the file changed while it was decoded"));
    } else {
      std::lock_guard io(decode_cache_io_lock());
      written = write_cached_frame(paths, *key, *frame, runtime.limits);
    }
    if (!written)
      log_line(runtime, fmt::format("Skipping decode cache write for {}: {}", label, written.error()));
    else
      remember_cache_key(canonical, frame_index, source->identity, *key);
  }
  if (debug) {
    long long us = elapsed_us(start);
    log_line(runtime, fmt::format("[native-decode] cache-miss path={} frame={} pixel_bytes={} rows={} cols={} "
                                  "elapsed_ms={}",
                                  label, frame_index, frame->pixel_data_length, frame->rows, frame->cols, us / 1000));
    log_line(runtime, timing_line("cache-miss", label, frame_index, us));
  }
  return frame;
}

Result<DecodedFrame, DecodeError> run_decode_with_timeout(
    const std::filesystem::path& canonical, std::uint32_t frame_index, const DecodeCachePaths& paths, bool debug,
    const DecodeRuntime& runtime, std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto until = deadline.value_or(std::chrono::steady_clock::now() + runtime.timeout);
  if (std::chrono::steady_clock::now() >= until) return fail(decode_timeout_error(limit_text(runtime.timeout)));
  try {
    return decode_frame_impl_with_cache(canonical, frame_index, paths, debug, runtime, until);
  } catch (const std::exception& e) {
    return fail(
        DecodeError{"decode", std::string("Native decode worker ended before producing a result: ") + e.what()});
  }
}

}  // namespace decode
