// Decode benchmarks for a 512x512 16-bit CT-like frame, each figure a ratio against a reference
// measured in the same run:
//   - cache miss through the command body (decoded in a helper process) against OpenJPEG's own
//     decode of the same codestream on one thread (JPEG 2000 lossless, HTJ2K lossless; the
//     uncompressed miss is shown for comparison);
//   - the decode boundary's own cost per request: the same open, parse and frame decode through a
//     helper against in this process, alternately;
//   - OpenJPEG's thread count: one frame's latency and the throughput of as many frames at once
//     as there are helpers, at 1, 2 and 4 threads;
//   - the start of a new helper (what a replaced helper costs the next request);
//   - cache hit against a plain read of as many bytes from disk;
//   - the cost of one cache write as the cache fills up to its 1000 entries.
// Every figure is the median of repeated runs. Usage: decode_bench [runs] [hit-profile|miss-profile]
// (the profile modes repeat only the HTJ2K hit or miss, for a profiler).

#include <fcntl.h>
#include <openjpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "decode/commands.hpp"
#include "decode/decode_cache.hpp"
#include "decode/dicom_file.hpp"
#include "decode/frame_decoder.hpp"
#include "decode/frame_extraction.hpp"
#include "decode/helper_main.hpp"
#include "decode/helper_pool.hpp"
#include "decode/j2k_decoder.hpp"
#include "fixtures.hpp"
#include "test_support/fake_app.hpp"

namespace fs = std::filesystem;

namespace {

double median_ms(int runs, const std::function<void()>& setup, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    if (setup) setup();
    auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The two measured alternately, so that a machine busy with other work slows both alike; the
// ratio is the median of the per-run ratios.
struct Paired {
  double a_ms;
  double b_ms;
  double ratio;
  double difference;  // median of the per-run differences a - b
};

Paired paired(int runs, const std::function<void()>& setup_a, const std::function<void()>& a,
              const std::function<void()>& b) {
  std::vector<double> ta, tb, ratios, differences;
  for (int i = 0; i < runs; ++i) {
    if (setup_a) setup_a();
    auto s0 = std::chrono::steady_clock::now();
    a();
    auto s1 = std::chrono::steady_clock::now();
    b();
    auto s2 = std::chrono::steady_clock::now();
    ta.push_back(std::chrono::duration<double, std::milli>(s1 - s0).count());
    tb.push_back(std::chrono::duration<double, std::milli>(s2 - s1).count());
    ratios.push_back(ta.back() / tb.back());
    differences.push_back(ta.back() - tb.back());
  }
  for (auto* v : {&ta, &tb, &ratios, &differences}) std::sort(v->begin(), v->end());
  return {ta[ta.size() / 2], tb[tb.size() / 2], ratios[ratios.size() / 2], differences[differences.size() / 2]};
}

// OpenJPEG's own decode of a codestream in memory, on one thread unless told otherwise.
struct Source {
  const std::vector<std::uint8_t>* data;
  std::size_t pos;
};

void reference_decode(const std::vector<std::uint8_t>& codestream, int threads = 1) {
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  opj_setup_decoder(codec, &params);
  if (threads > 1) opj_codec_set_threads(codec, threads);
  Source src{&codestream, 0};
  opj_stream_t* stream = opj_stream_create(1 << 20, OPJ_TRUE);
  opj_stream_set_read_function(stream, [](void* buf, OPJ_SIZE_T n, void* user) -> OPJ_SIZE_T {
    auto* s = static_cast<Source*>(user);
    if (s->pos >= s->data->size()) return static_cast<OPJ_SIZE_T>(-1);
    std::size_t take = std::min<std::size_t>(n, s->data->size() - s->pos);
    std::memcpy(buf, s->data->data() + s->pos, take);
    s->pos += take;
    return take;
  });
  opj_stream_set_skip_function(stream, [](OPJ_OFF_T n, void* user) -> OPJ_OFF_T {
    auto* s = static_cast<Source*>(user);
    s->pos = static_cast<std::size_t>(static_cast<OPJ_OFF_T>(s->pos) + n);
    return n;
  });
  opj_stream_set_seek_function(stream, [](OPJ_OFF_T n, void* user) -> OPJ_BOOL {
    static_cast<Source*>(user)->pos = static_cast<std::size_t>(n);
    return OPJ_TRUE;
  });
  opj_stream_set_user_data(stream, &src, nullptr);
  opj_stream_set_user_data_length(stream, codestream.size());
  opj_image_t* image = nullptr;
  bool ok =
      opj_read_header(stream, codec, &image) && opj_decode(codec, stream, image) && opj_end_decompress(codec, stream);
  if (!ok) std::cerr << "reference decode failed\n";
  opj_image_destroy(image);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
}

std::size_t plain_read(const fs::path& path, std::vector<std::uint8_t>& buffer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done;
}

void clear_cache(const fs::path& cache_dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cache_dir, ec)) fs::remove(e.path(), ec);
}

fs::path write_fixture(const fs::path& dir, const fixture::Spec& spec) {
  std::string error;
  auto built = fixture::build(spec, error);
  if (!built) {
    std::cerr << error << "\n";
    std::exit(1);
  }
  auto path = dir / (spec.name + ".dcm");
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(built->file.data(), 1, built->file.size(), f);
  std::fclose(f);
  // The backend opens only canonical paths, refusing any link on them.
  return fs::canonical(path);
}

// The boundary's own cost: the open, parse and decode of one frame through a helper (descriptor
// passed, two requests, the samples back through a sealed memfd) against the same in this process.
void boundary_cost(const char* label, const std::string& file, int runs) {
  decode::HelperSettings one;
  one.size = 1;
  decode::HelperPool pool(one);
  auto through_helper = [&] {
    auto source = decode::open_decode_source(file);
    auto lease = pool.acquire(std::chrono::steady_clock::now() + std::chrono::seconds(30), "30s");
    if (!source || !lease) return std::exit(1);
    auto opened = lease->open(source->fd.get());
    auto frame = opened && opened->ok ? lease->decode(0, file) : fail(decode::DecodeError{"decode", "open failed"});
    if (!frame) std::cerr << frame.error().message << "\n";
  };
  auto in_process = [&] {
    auto source = decode::open_decode_source(file);
    if (!source) return std::exit(1);
    auto parsed = decode::parse_dicom_descriptor(source->fd.get());
    if (!parsed) return std::exit(1);
    auto frame = decode::decode_frame_from_object(**parsed, 0, file);
    if (!frame) std::cerr << frame.error().message << "\n";
  };
  through_helper();  // the helper's start is not part of a request
  auto cost = paired(runs, nullptr, through_helper, in_process);
  std::printf(
      "%-18s through a helper %7.3f ms   in this process %7.3f ms   boundary's own cost %6.3f ms per request "
      "(goal < 0.3)\n",
      label, cost.a_ms, cost.b_ms, cost.difference);
}

// One frame at 1, 2 and 4 OpenJPEG threads, and as many frames at once as the pool has helpers.
void thread_sweep(const char* label, const std::vector<std::uint8_t>& codestream, int runs) {
  std::size_t parallel = decode::HelperPool::standard().size();
  for (int threads : {1, 2, 4}) {
    double single = median_ms(runs, nullptr, [&] { reference_decode(codestream, threads); });
    double batch = median_ms(std::max(3, runs / 4), nullptr, [&] {
      std::vector<std::thread> workers;
      for (std::size_t i = 0; i < parallel; ++i) workers.emplace_back([&] { reference_decode(codestream, threads); });
      for (auto& w : workers) w.join();
    });
    std::printf("%-18s OpenJPEG %d thread(s): one frame %7.3f ms   %zu frames at once %7.3f ms (%.1f frames/s)\n",
                label, threads, single, parallel, batch, 1000.0 * static_cast<double>(parallel) / batch);
  }
}

// A new helper from its start to its first answer: what a request pays after a helper was replaced.
void helper_start_cost(int runs) {
  double start = median_ms(std::max(3, runs / 4), nullptr, [] {
    decode::HelperSettings one;
    one.size = 1;
    decode::HelperPool pool(one);
    auto lease = pool.acquire(std::chrono::steady_clock::now() + std::chrono::seconds(30), "30s");
    if (!lease) std::cerr << lease.error().message << "\n";
  });
  std::printf("helper start (this executable in helper mode) %7.3f ms\n", start);
}

}  // namespace

int run(int argc, char** argv) {
  int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 41;
  char pattern[] = "/tmp/quillora-decode-bench-XXXXXX";
  fs::path dir = fs::canonical(::mkdtemp(pattern));
  FakeApp app;
  app.grants.insert("/");  // every folder the benchmark makes is granted
  app.data_dir = dir / "appdata";
  app.home = app.data_dir;
  AllowedPaths allowed;
  allowed.add_root(dir);
  DebugSettings settings;
  auto paths = decode::resolve_cache_paths(app);
  if (!paths) return 1;

  fixture::Spec base;
  base.rows = 512;
  base.cols = 512;
  base.bits_allocated = 16;
  base.bits_stored = 12;
  base.pixel_representation = 1;
  base.pattern = fixture::Pattern::Phantom;
  struct Case {
    const char* label;
    const char* uid;
    double miss_target;
  };
  std::printf("decode benchmark: 512x512 16-bit frame, median of %d runs, OpenJPEG threads %d\n", runs,
              decode::j2k_decode_threads());
  bool warmed = false;
  for (const Case& c : {Case{"uncompressed", fixture::uid::kExplicitLittle, 0},
                        Case{"jpeg2000-lossless", fixture::uid::kJ2kLossless, 1.2},
                        Case{"htj2k-lossless", fixture::uid::kHtj2kLossless, 1.5}}) {
    fixture::Spec spec = base;
    spec.name = c.label;
    spec.transfer_syntax = c.uid;
    std::string file = write_fixture(dir, spec).string();
    auto call = [&] {
      auto r = decode::decode_frame_with_pixels(file, 0, settings, allowed, app);
      if (!r) std::cerr << r.error().message << "\n";
    };
    std::string mode = argc > 2 ? argv[2] : "";
    if (!mode.empty()) {
      if (std::string(c.label) != "htj2k-lossless") continue;
      if (mode == "hit-profile") call();
      for (int i = 0; i < runs; ++i) {
        if (mode == "miss-profile") clear_cache(paths->cache_dir);
        call();
      }
      return 0;
    }
    call();  // fill the cache
    // The first figures of a run otherwise pay for the helper's start and a cold machine.
    for (int i = 0; !warmed && i < 50; ++i) call();
    warmed = true;
    fs::path raw;
    for (const auto& e : fs::directory_iterator(paths->cache_dir))
      if (e.path().extension() == ".raw") raw = e.path();
    std::vector<std::uint8_t> buffer(fs::file_size(raw));
    auto hit = paired(runs, nullptr, call, [&] { plain_read(raw, buffer); });
    std::printf("%-18s hit %7.3f ms   plain read of %zu bytes %7.3f ms   hit/read %.2fx (target <= 3)\n", c.label,
                hit.a_ms, buffer.size(), hit.b_ms, hit.ratio);
    if (c.miss_target > 0) {
      auto parsed = decode::open_dicom_file(file);
      auto codestream =
          decode::extract_encapsulated_frame((*parsed)->dataset(), 0, 1, decode::FrameStartMarker::Jpeg2000);
      auto miss = paired(
          runs, [&] { clear_cache(paths->cache_dir); }, call, [&] { reference_decode(*codestream); });
      std::printf("%-18s miss %8.3f ms   OpenJPEG alone (1 thread) %8.3f ms   miss/OpenJPEG %.2fx (target <= %.1f)\n",
                  c.label, miss.a_ms, miss.b_ms, miss.ratio, c.miss_target);
      thread_sweep(c.label, *codestream, runs);
    } else {
      double miss = median_ms(
          runs, [&] { clear_cache(paths->cache_dir); }, call);
      std::printf("%-18s miss %8.3f ms\n", c.label, miss);
    }
    boundary_cost(c.label, file, runs);
    clear_cache(paths->cache_dir);
  }
  helper_start_cost(runs);

  // Cache write cost as the cache fills: small entries reach the 1000-entry limit without the
  // byte limit; at 1000 every write also evicts one entry.
  decode::DecodedFrame frame;
  frame.rows = 512;
  frame.cols = 512;
  frame.bits_allocated = 16;
  frame.pixels.assign(512 * 512 * 2, 3);
  frame.pixel_data_length = frame.pixels.size();
  decode::DecodedFrame tiny = frame;
  tiny.pixels.assign(4096, 1);
  tiny.pixel_data_length = tiny.pixels.size();
  int key_counter = 0;
  auto next_key = [&] { return decode::sha256_hex("bench-" + std::to_string(key_counter++)); };
  // Each filled cache is written alternately with an empty one of its own (a write there removes
  // the previous run's entry first), so that a machine busy with other work slows both alike.
  decode::DecodeCachePaths empty{dir / "empty-cache", dir / "empty-cache" / "manifest.json"};
  fs::create_directories(empty.cache_dir);
  for (int filled : {250, 500, 1000}) {
    clear_cache(paths->cache_dir);
    clear_cache(empty.cache_dir);
    {
      std::lock_guard lock(decode::decode_cache_io_lock());
      std::vector<decode::DecodeCacheManifestEntry> entries;
      for (int i = 0; i < filled; ++i) {
        std::string key = next_key();
        auto [raw, json] = paths->entry_paths(key);
        FILE* f = std::fopen(raw.c_str(), "wb");
        std::fwrite(tiny.pixels.data(), 1, tiny.pixels.size(), f);
        std::fclose(f);
        std::string meta = decode::cache_metadata_json(tiny).dump();
        f = std::fopen(json.c_str(), "wb");
        std::fwrite(meta.data(), 1, meta.size(), f);
        std::fclose(f);
        entries.push_back({key, tiny.pixel_data_length, static_cast<std::uint64_t>(i)});
      }
      (void)decode::save_cache_manifest(paths->manifest_path, entries);
    }
    // Below the limit the previous run's entry is removed again, so the cache stays at `filled`
    // entries; at the limit every write adds one entry and evicts the oldest.
    std::string key;
    std::string empty_key;
    auto write = [&](const decode::DecodeCachePaths& into, const std::string& k) {
      std::lock_guard lock(decode::decode_cache_io_lock());
      auto r = decode::write_cached_frame(into, k, frame);
      if (!r) std::cerr << r.error() << "\n";
    };
    auto cost = paired(
        std::max(9, runs / 2),
        [&] {
          if (!key.empty() && filled < 1000) {
            auto [raw, json] = paths->entry_paths(key);
            fs::remove(raw);
            fs::remove(json);
          }
          if (!empty_key.empty()) {
            auto [raw, json] = empty.entry_paths(empty_key);
            fs::remove(raw);
            fs::remove(json);
          }
          key = next_key();
          empty_key = next_key();
        },
        [&] { write(*paths, key); }, [&] { write(empty, empty_key); });
    {
      std::lock_guard lock(decode::decode_cache_io_lock());
      auto entries = decode::load_cache_manifest(paths->manifest_path);
      std::printf("cache write with %4d entries before: %7.3f ms (%zu entries after)   empty cache %7.3f ms   "
                  "%.2fx the empty-cache write%s\n",
                  filled, cost.a_ms, entries ? entries->size() : 0, cost.b_ms, cost.ratio,
                  filled == 1000 ? " (target <= 2)" : "");
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

// The program runs every command body on a worker thread, never on its main thread, and the
// allocator treats the two differently (the main thread's heap is trimmed back after each large
// reply, so every reply would fault its pages in afresh): so the benchmark runs on one as well.
int main(int argc, char** argv) {
  decode::helper::run_helper_if_requested(argc, argv);
  int rc = 1;
  std::thread worker([&] { rc = run(argc, argv); });
  worker.join();
  return rc;
}
