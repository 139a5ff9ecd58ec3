// Writes the built-in sample sets below the page's generated-asset folder:
//   quillora_sample_gen --out <folder> [--set <name>] [--threads <n>]
// Each set is built in a temporary sibling folder and moved into place whole, so an interrupted
// run never leaves a half-written set behind for the asset table.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "dicom_writer.hpp"
#include "sample_sets.hpp"

namespace fs = std::filesystem;
using samples::SampleSet;

namespace {

// Command-line settings. threads 0 means not given, and main replaces it with a count derived from
// the hardware.
struct Options {
  fs::path out;
  std::string only_set;
  unsigned threads = 0;
};

// Every option takes a value, so any option in last place fails even before it is matched. A
// repeated option keeps its last value. std::stoul throws on a non-numeric thread count, which
// main catches. Parsing succeeds only when --out was given.
bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--out") {
      options.out = argv[++i];
    } else if (arg == "--set") {
      options.only_set = argv[++i];
    } else if (arg == "--threads") {
      options.threads = static_cast<unsigned>(std::stoul(argv[++i]));
    } else {
      return false;
    }
  }
  return !options.out.empty();
}

// series points into the SampleSet, which must outlive the job.
struct Job {
  const samples::SeriesSpec* series;
  std::size_t slice;
  std::string name;
};

Result<void> write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Checked after close, so a failed final flush also counts as a failure.
  if (!out) return fail("cannot write " + path.string());
  return {};
}

// Generates one set into `folder`; returns the number of bytes written.
Result<std::uintmax_t> generate_set(const SampleSet& set, const fs::path& folder, unsigned threads) {
  std::vector<Job> jobs;
  for (const auto& series : set.series) {
    for (std::size_t i = 0; i < series.slices.size(); ++i) {
      // File names are numbered from 1 across all series of the set, in series then slice order,
      // not per series.
      jobs.push_back({&series, i, samples::sample_file_name(jobs.size() + 1)});
    }
  }
  // Each fetch_add hands out one job index, so every job goes to exactly one worker without a
  // queue lock.
  std::atomic<std::size_t> next{0};
  std::mutex error_mutex;
  std::string first_error;
  auto worker = [&] {
    for (;;) {
      const std::size_t n = next.fetch_add(1);
      if (n >= jobs.size()) return;
      {
        std::lock_guard lock(error_mutex);
        // Once any job has failed, workers stop taking new jobs; jobs already started still
        // finish.
        if (!first_error.empty()) return;
      }
      const Job& job = jobs[n];
      const auto pixels = samples::render_slice(set, *job.series, job.series->slices[job.slice]);
      auto written = samples::write_sample_file(set, *job.series, job.slice, pixels, folder / job.name);
      if (!written) {
        std::lock_guard lock(error_mutex);
        // Only the first failure is kept, prefixed with its file name.
        if (first_error.empty()) first_error = job.name + ": " + written.error();
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  if (!first_error.empty()) return fail(first_error);

  nlohmann::json manifest = nlohmann::json::array();
  // The manifest lists the files in job order, whatever order the threads finished them in.
  for (const Job& job : jobs) manifest.push_back(job.name);
  auto manifest_written = write_text(folder / "manifest.json", manifest.dump(2) + "\n");
  if (!manifest_written) return fail(manifest_written.error());

  std::uintmax_t bytes = 0;
  std::error_code ec;
  // Sums the sizes of the files directly in the folder, the manifest included; errors here are not
  // reported.
  for (const auto& entry : fs::directory_iterator(folder, ec)) bytes += entry.file_size(ec);
  return bytes;
}

// Replaces `target` by `built`, keeping the old folder until the new one is in place.
Result<void> move_into_place(const fs::path& built, const fs::path& target) {
  std::error_code ec;
  // The old copy becomes a hidden sibling, ".<name>.old", in the same parent folder as the target.
  const fs::path old = target.parent_path() / ("." + target.filename().string() + ".old");
  // Clears a leftover from an earlier run.
  fs::remove_all(old, ec);
  if (fs::exists(target, ec)) {
    fs::rename(target, old, ec);
    if (ec) return fail("cannot move the previous " + target.string() + " aside: " + ec.message());
  }
  fs::rename(built, target, ec);
  if (ec) {
    std::error_code restore;
    // Tries to restore the previous folder; its own error is ignored, and the first error is the
    // one reported.
    fs::rename(old, target, restore);
    return fail("cannot move " + built.string() + " into place: " + ec.message());
  }
  fs::remove_all(old, ec);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    if (!parse_options(argc, argv, options)) {
      std::fprintf(stderr, "usage: %s --out <folder> [--set <name>] [--threads <n>]\n", argv[0]);
      return 2;
    }
  } catch (const std::exception&) {
    std::fprintf(stderr, "invalid --threads value\n");
    return 2;
  }
  // hardware_concurrency may return 0, so the count is clamped to the range 1 to 8.
  if (options.threads == 0) options.threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  // An unknown set name is rejected before any folder is touched.
  if (!options.only_set.empty() && !samples::find_sample_set(options.only_set)) {
    std::fprintf(stderr, "unknown sample set %s\n", options.only_set.c_str());
    return 2;
  }

  // The codecs stay registered for the whole loop, covering every write in every set.
  samples::JpegCodecs codecs;
  for (const SampleSet& set : samples::sample_sets()) {
    if (!options.only_set.empty() && set.folder != options.only_set) continue;
    const auto started = std::chrono::steady_clock::now();
    const fs::path target = options.out / set.folder;
    const fs::path building = options.out / ("." + set.folder + ".building");
    std::error_code ec;
    // Removes a build folder left by an interrupted run before starting fresh.
    fs::remove_all(building, ec);
    fs::create_directories(building, ec);
    if (ec) {
      std::fprintf(stderr, "cannot create %s: %s\n", building.c_str(), ec.message().c_str());
      return 1;
    }
    auto bytes = generate_set(set, building, options.threads);
    if (bytes) {
      auto moved = move_into_place(building, target);
      // A failed move becomes the set's error, so one path below cleans up and reports both kinds
      // of failure.
      if (!moved) bytes = tl::unexpected(moved.error());
    }
    if (!bytes) {
      fs::remove_all(building, ec);
      std::fprintf(stderr, "sample set %s: %s\n", set.folder.c_str(), bytes.error().c_str());
      // Stops at the first failing set; sets already moved into place stay.
      return 1;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("sample set %s: %zu files, %ju bytes, %lld ms on %u threads\n", set.folder.c_str(), set.file_count(),
                *bytes, static_cast<long long>(ms.count()), options.threads);
  }
  return 0;
}
