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
//   - the cost of one cache write in a full cache of 250, 500 and 1000 entries (each write evicts
//     the oldest, as the program's cache does at its limit) against the same in a cache of one.
// Every figure is the median of repeated runs. Usage:
//   decode_bench [runs] [hit-profile|miss-profile] [--break-reference]
// (the profile modes repeat only the HTJ2K hit or miss, for a profiler; --break-reference hands
// the reference decoder a damaged codestream, to see that the bench then fails and says why).
// A figure that cannot be measured is printed as such; a failed step ends the bench with status 1
// and its reason.

#include <fcntl.h>
#include <openjpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/os_error.hpp"
#include "decode/cache_key.hpp"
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

// A step that failed: the bench stops, removes its folder and exits 1 with the reason.
struct BenchFailure {
  std::string reason;
};

[[noreturn]] void failed(std::string reason) { throw BenchFailure{std::move(reason)}; }

bool g_break_reference = false;

// The bench's folder, removed however the bench ends (profile modes and failures too).
struct WorkFolder {
  fs::path path;
  ~WorkFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double mean_of(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

// A difference of two interleaved timings (a - b, per run): a figure only when its median stands
// out of the runs' spread (the middle half of the per-run differences does not reach across 0).
std::string difference_text(std::vector<double> d) {
  std::sort(d.begin(), d.end());
  double mid = d[d.size() / 2];
  double low = d[d.size() / 4];
  double high = d[(3 * d.size()) / 4];
  char text[160];
  if (low <= 0 && high >= 0) {
    std::snprintf(text, sizeof text, "not measurable (%.3f ms, within the run-to-run spread %.3f..%.3f ms)", mid, low,
                  high);
  } else {
    std::snprintf(text, sizeof text, "%.3f ms", mid);
  }
  return text;
}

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

bool reference_decode_ok(const std::vector<std::uint8_t>& whole, int threads = 1) {
  // A codestream cut short after its main header: what a damaged reference looks like.
  std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + std::min<std::ptrdiff_t>(std::ssize(whole), 64));
  const std::vector<std::uint8_t>& codestream = g_break_reference ? cut : whole;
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
  opj_set_error_handler(
      codec, [](const char*, void*) {}, nullptr);
  opj_set_warning_handler(
      codec, [](const char*, void*) {}, nullptr);
  bool ok =
      opj_read_header(stream, codec, &image) && opj_decode(codec, stream, image) && opj_end_decompress(codec, stream);
  opj_image_destroy(image);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  return ok;
}

void reference_decode(const std::vector<std::uint8_t>& codestream, int threads = 1) {
  if (!reference_decode_ok(codestream, threads)) {
    failed(
        "the reference (OpenJPEG's own decode of the same codestream) failed, so no ratio against it can be "
        "measured");
  }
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
  if (!built) failed("the " + spec.name + " fixture could not be made: " + error);
  auto path = dir / (spec.name + ".dcm");
  FILE* f = std::fopen(path.c_str(), "wb");
  bool written = f != nullptr && std::fwrite(built->file.data(), 1, built->file.size(), f) == built->file.size();
  if (f != nullptr && std::fclose(f) != 0) written = false;
  if (!written) failed("the " + spec.name + " fixture could not be written to " + path.string());
  // The backend opens only canonical paths, refusing any link on them.
  return fs::canonical(path);
}

// The same open, parse and decode of one frame two ways: through a helper of `pool` (descriptor
// passed, two requests, the samples back through a sealed memfd) and in this process.
struct DecodeRoads {
  decode::HelperPool& pool;
  std::string file;

  void through_helper() const {
    auto source = decode::open_decode_source(file);
    if (!source) failed("the fixture could not be opened: " + source.error());
    auto lease = pool.acquire(std::chrono::steady_clock::now() + std::chrono::seconds(30), "30s");
    if (!lease) failed("no decode helper: " + lease.error().message);
    auto opened = lease->open(source->fd.get());
    if (!opened || !opened->ok) failed("the helper could not open the fixture");
    auto frame = lease->decode(0, file);
    if (!frame) failed("the helper's decode failed: " + frame.error().message);
  }

  void in_process() const {
    auto source = decode::open_decode_source(file);
    if (!source) failed("the fixture could not be opened: " + source.error());
    auto parsed = decode::parse_dicom_descriptor(source->fd.get());
    if (!parsed) failed("the fixture could not be parsed in this process");
    auto frame = decode::decode_frame_from_object(**parsed, 0, file);
    if (!frame) failed("the decode in this process failed: " + frame.error().message);
  }
};

// Steps timed in turns, one round of all of them per run, so that every step sees the same state
// of a machine busy with other work and the figures of one run can be compared with each other.
struct Step {
  std::function<void()> setup;
  std::function<void()> body;
};

std::vector<std::vector<double>> interleaved(int runs, const std::vector<Step>& steps) {
  std::vector<std::vector<double>> times(steps.size());
  for (int i = 0; i < runs; ++i) {
    for (std::size_t s = 0; s < steps.size(); ++s) {
      if (steps[s].setup) steps[s].setup();
      auto start = std::chrono::steady_clock::now();
      steps[s].body();
      times[s].push_back(ms_between(start, std::chrono::steady_clock::now()));
    }
  }
  return times;
}

std::vector<double> per_run(const std::vector<double>& a, const std::vector<double>& b,
                            const std::function<double(double, double)>& f) {
  std::vector<double> out;
  for (std::size_t i = 0; i < a.size(); ++i) out.push_back(f(a[i], b[i]));
  return out;
}

std::vector<double> differences(const std::vector<double>& a, const std::vector<double>& b) {
  return per_run(a, b, [](double x, double y) { return x - y; });
}

double median_ratio(const std::vector<double>& a, const std::vector<double>& b) {
  return median_of(per_run(a, b, [](double x, double y) { return x / y; }));
}

// One frame at 1, 2 and 4 OpenJPEG threads, and as many frames at once as the pool has helpers.
void thread_sweep(const char* label, const std::vector<std::uint8_t>& codestream, int runs) {
  std::size_t parallel = decode::HelperPool::standard().size();
  for (int threads : {1, 2, 4}) {
    double single = median_ms(runs, nullptr, [&] { reference_decode(codestream, threads); });
    double batch = median_ms(std::max(3, runs / 4), nullptr, [&] {
      std::atomic<bool> all_ok{true};
      std::vector<std::thread> workers;
      for (std::size_t i = 0; i < parallel; ++i) {
        workers.emplace_back([&] {
          if (!reference_decode_ok(codestream, threads)) all_ok = false;
        });
      }
      for (auto& w : workers) w.join();
      if (!all_ok) failed("a reference decode of the parallel batch failed");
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
    if (!lease) failed("a new helper did not start: " + lease.error().message);
  });
  std::printf("helper start (this executable in helper mode) %7.3f ms\n", start);
}

// One cache write (a 512 KiB frame) into a cache that is full at its entry limit, so that every
// write also evicts the oldest entry, at 250, 500 and 1000 entries, against the same write into a
// cache full at one entry, in turns. Nothing touches the caches' folders but the writes
// themselves: a file removed from outside makes the next write list the whole folder again, which
// the program's own writes never cause. The program's cache lists its folder whole once in every
// 256 writes: each row is 256 writes, so that its mean holds that listing once and its median
// does not.
void cache_write_curve(const fs::path& dir, int writes) {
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
  auto make_cache = [&](const std::string& name, int filled) {
    decode::DecodeCachePaths cache{dir / name, dir / name / "manifest.json"};
    fs::create_directories(cache.cache_dir);
    std::lock_guard lock(decode::decode_cache_io_lock());
    std::vector<decode::DecodeCacheManifestEntry> entries;
    for (int i = 0; i < filled; ++i) {
      std::string key = next_key();
      auto [raw, json] = cache.entry_paths(key);
      std::string meta = decode::cache_metadata_json(tiny).dump();
      std::ofstream(raw, std::ios::binary)
          .write(reinterpret_cast<const char*>(tiny.pixels.data()), static_cast<std::streamsize>(tiny.pixels.size()));
      std::ofstream(json, std::ios::binary) << meta;
      entries.push_back({key, tiny.pixel_data_length, static_cast<std::uint64_t>(i)});
    }
    if (auto r = decode::save_cache_manifest(cache.manifest_path, entries); !r) failed("cache manifest: " + r.error());
    return cache;
  };
  auto write = [&](const decode::DecodeCachePaths& into, const decode::CacheLimits& limits) {
    std::lock_guard lock(decode::decode_cache_io_lock());
    if (auto r = decode::write_cached_frame(into, next_key(), frame, limits); !r) failed("cache write: " + r.error());
  };
  decode::CacheLimits one_entry;
  one_entry.max_entries = 1;
  for (int filled : {250, 500, 1000}) {
    decode::CacheLimits full;
    full.max_entries = static_cast<std::size_t>(filled);
    auto cache = make_cache("cache-" + std::to_string(filled), filled);
    auto reference = make_cache("reference-" + std::to_string(filled), 1);
    // The first write into a manifest this process did not save reads and lists the cache whole.
    write(cache, full);
    write(reference, one_entry);
    auto t =
        interleaved(writes, {{nullptr, [&] { write(cache, full); }}, {nullptr, [&] { write(reference, one_entry); }}});
    std::lock_guard lock(decode::decode_cache_io_lock());
    auto entries = decode::load_cache_manifest(cache.manifest_path);
    if (!entries || entries->size() != static_cast<std::size_t>(filled)) {
      failed("the full cache of " + std::to_string(filled) + " entries did not stay at its limit");
    }
    std::printf(
        "cache write, full at %4d entries: median %7.3f ms (mean %7.3f)   full at 1 entry %7.3f ms (mean %7.3f)"
        "   %.2fx%s\n",
        filled, median_of(t[0]), mean_of(t[0]), median_of(t[1]), mean_of(t[1]), median_ratio(t[0], t[1]),
        filled == 1000 ? " (target <= 2)" : "");
  }
}

}  // namespace

int run(int argc, char** argv) {
  int runs = 41;
  std::string mode;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--break-reference")
      g_break_reference = true;
    else if (a == "hit-profile" || a == "miss-profile")
      mode = a;
    else
      runs = std::max(3, std::atoi(a.c_str()));
  }
  char pattern[] = "/tmp/quillora-decode-bench-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) failed(std::string("no work folder: ") + os_error_description(errno));
  WorkFolder work{fs::canonical(made)};
  const fs::path& dir = work.path;
  FakeApp app;
  app.grants.insert("/");  // every folder the benchmark makes is granted
  app.data_dir = dir / "appdata";
  app.home = app.data_dir;
  AllowedPaths allowed;
  allowed.add_root(dir);
  DebugSettings settings;
  auto paths = decode::resolve_cache_paths(app);
  if (!paths) failed("no decode cache folder");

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
  const Case cases[] = {Case{"uncompressed", fixture::uid::kExplicitLittle, 0},
                        Case{"jpeg2000-lossless", fixture::uid::kJ2kLossless, 1.2},
                        Case{"htj2k-lossless", fixture::uid::kHtj2kLossless, 1.5}};
  struct Prepared {
    Case c;
    std::string file;
    std::optional<std::vector<std::uint8_t>> codestream;
  };
  std::vector<Prepared> prepared;
  for (const Case& c : cases) {
    fixture::Spec spec = base;
    spec.name = c.label;
    spec.transfer_syntax = c.uid;
    Prepared p{c, write_fixture(dir, spec).string(), std::nullopt};
    if (c.miss_target > 0) {
      auto parsed = decode::open_dicom_file(p.file);
      if (!parsed) failed(std::string("the ") + c.label + " fixture could not be parsed");
      auto codestream =
          decode::extract_encapsulated_frame((*parsed)->dataset(), 0, 1, decode::FrameStartMarker::Jpeg2000);
      if (!codestream) failed(std::string("no codestream in the ") + c.label + " fixture");
      p.codestream = std::move(*codestream);
      // Every ratio below stands on this reference: check it before anything is timed.
      reference_decode(*p.codestream);
    }
    prepared.push_back(std::move(p));
  }

  decode::HelperPool& pool = decode::HelperPool::standard();
  std::printf("decode benchmark: 512x512 16-bit frame, median of %d runs, OpenJPEG threads %d, %zu helpers\n", runs,
              decode::j2k_decode_threads(), pool.size());
  bool warmed = false;
  for (const Prepared& p : prepared) {
    const Case& c = p.c;
    const std::string& file = p.file;
    auto call = [&] {
      auto r = decode::decode_frame_with_pixels(file, 0, settings, allowed, app);
      if (!r) failed(std::string("the ") + c.label + " decode command failed: " + r.error().message);
    };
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
    if (raw.empty()) failed(std::string("the ") + c.label + " decode wrote no cache entry");
    std::vector<std::uint8_t> buffer(fs::file_size(raw));
    auto hit = paired(runs, nullptr, call, [&] {
      if (plain_read(raw, buffer) != buffer.size()) failed("the plain read of the cache entry came short");
    });
    std::printf("%-18s hit %7.3f ms   plain read of %zu bytes %7.3f ms   hit/read %.2fx (target <= 3)\n", c.label,
                hit.a_ms, buffer.size(), hit.b_ms, hit.ratio);

    // The miss (open, parse and decode through a helper, then the cache write), the same decode
    // through a helper of the same pool without the command and its cache, the same in this
    // process, and the reference, in turns: the differences of one run are the cache's and the
    // boundary's own parts of the miss.
    DecodeRoads roads{pool, file};
    std::vector<Step> steps{{[&] { clear_cache(paths->cache_dir); }, call},
                            {nullptr, [&] { roads.through_helper(); }},
                            {nullptr, [&] { roads.in_process(); }}};
    if (p.codestream) steps.push_back({nullptr, [&] { reference_decode(*p.codestream); }});
    auto t = interleaved(runs, steps);
    const auto &miss = t[0], &helper = t[1], &local = t[2];
    std::printf("%-18s miss %8.3f ms   through a helper %8.3f ms   in this process %8.3f ms\n", c.label,
                median_of(miss), median_of(helper), median_of(local));
    std::printf("%-18s   the miss's command and cache write: %s\n", c.label,
                difference_text(differences(miss, helper)).c_str());
    std::printf("%-18s   the boundary's own cost: %s per request (goal < 0.3)\n", c.label,
                difference_text(differences(helper, local)).c_str());
    if (p.codestream) {
      const auto& reference = t[3];
      std::printf("%-18s   OpenJPEG alone (1 thread) %8.3f ms   miss/OpenJPEG %.2fx (target <= %.1f)\n", c.label,
                  median_of(reference), median_ratio(miss, reference), c.miss_target);
      thread_sweep(c.label, *p.codestream, runs);
    }
    clear_cache(paths->cache_dir);
  }
  helper_start_cost(runs);
  cache_write_curve(dir, 256);
  return 0;
}

// The program runs every command body on a worker thread, never on its main thread, and the
// allocator treats the two differently (the main thread's heap is trimmed back after each large
// reply, so every reply would fault its pages in afresh): so the benchmark runs on one as well.
int main(int argc, char** argv) {
  decode::helper::run_helper_if_requested(argc, argv);
  int rc = 1;
  std::thread worker([&] {
    try {
      rc = run(argc, argv);
    } catch (const BenchFailure& f) {
      std::fflush(stdout);
      std::fprintf(stderr, "decode_bench: FAILED: %s\n", f.reason.c_str());
      rc = 1;
    }
  });
  worker.join();
  return rc;
}
