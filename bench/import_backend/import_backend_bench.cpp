// The backend's part of an import, against copies of the same files by plain means, in one run:
//   - reference "read+write": one thread opens each source, reads it whole, creates its
//     destination (create-new) and writes it, creating the folders as it goes, as `cp -r` does;
//   - reference `cp -r` of the source folder itself;
//   - the backend's import work as the page drives it: batches of 250 files, three batches in
//     flight, each a header batch ("read_scan_headers", 64 KiB probes) followed by a copy batch
//     ("copy_into_library") into a managed library laid out like the import's;
//   - the same with one batch at a time (processor time beside the one-thread references);
//   - the header batches alone and the copy batches alone, three in flight;
//   - the copy batches, three in flight, each followed by the scan-index rows of its files, as the
//     import writes them beside its copies (one transaction per batch in a library database of
//     its own, journal and sync as the program opens it).
// Each figure is the median of the runs, wall time and processor time (all threads) per file, and
// its ratio to the read+write reference's median. The runs take turns, so a change in the
// machine's load touches all of them alike; the load average is shown beside the figures.
// Usage: import_backend_bench [files (10000)] [runs (5)] [only the modes whose name holds this]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "path_util/allowed_paths.hpp"
#include "persistence/db_test_util.hpp"
#include "persistence/loaded_databases.hpp"
#include "scan/header_batch.hpp"
#include "scan/import_index.hpp"
#include "scan/index_changes.hpp"
#include "scan/library_copy.hpp"
#include "scan/manifest.hpp"
#include "test_support/fake_app.hpp"

namespace fs = std::filesystem;

extern char** environ;

namespace {

// Matches the page's import: files per batch and batches in flight.
constexpr std::size_t kBatchFiles = 250;
constexpr std::size_t kBatchesInFlight = 3;
constexpr std::size_t kFilesPerSeries = 100;
constexpr std::size_t kSeriesPerStudy = 5;

void put16(std::string& b, unsigned v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& b, unsigned v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
void element(std::string& b, unsigned group, unsigned elem, const char* vr, const std::string& value) {
  put16(b, group);
  put16(b, elem);
  b.append(vr, 2);
  std::string v = value;
  if (v.size() % 2) v.push_back(vr[0] == 'U' && vr[1] == 'I' ? '\0' : ' ');
  std::string_view kind(vr, 2);
  bool long_length = kind == "OB" || kind == "OW" || kind == "SQ" || kind == "UN" || kind == "UT";
  if (long_length) {
    put16(b, 0);
    put32(b, static_cast<unsigned>(v.size()));
  } else {
    put16(b, static_cast<unsigned>(v.size()));
  }
  b += v;
}

// A small image file of about 9 KB: the file meta information, the usual header and 64x64 16-bit
// pixels, as the library benchmark's files.
std::string dicom_file(std::size_t k) {
  std::size_t series = k / kFilesPerSeries;
  std::size_t study = series / kSeriesPerStudy;
  std::string b(128, '\0');
  b += "DICM";
  std::string meta;
  element(meta, 0x0002, 0x0001, "OB", std::string("\0\1", 2));
  element(meta, 0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
  element(b, 0x0002, 0x0000, "UL", std::string("\0\0\0\0", 4));
  b += meta;
  element(b, 0x0008, 0x0018, "UI", "1.2.826.0.1.3680043.9.73." + std::to_string(k));
  element(b, 0x0008, 0x0060, "CS", "CT");
  element(b, 0x0010, 0x0010, "PN", "BENCH^PATIENT");
  element(b, 0x0020, 0x000D, "UI", "1.2.826.0.1.3680043.9.71." + std::to_string(study));
  element(b, 0x0020, 0x000E, "UI", "1.2.826.0.1.3680043.9.72." + std::to_string(series));
  std::string rows;
  put16(rows, 64);
  element(b, 0x0028, 0x0010, "US", rows);
  element(b, 0x0028, 0x0011, "US", rows);
  std::string pixels(64 * 64 * 2, '\0');
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>((i * 7 + k) & 0xFF);
  element(b, 0x7FE0, 0x0010, "OW", pixels);
  return b;
}

struct Sample {
  double wall_ms = 0;
  double cpu_ms = 0;
};

double cpu_ms_now() {
  rusage self{};
  rusage children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return ms(self.ru_utime) + ms(self.ru_stime) + ms(children.ru_utime) + ms(children.ru_stime);
}

Sample timed(const std::function<void()>& body) {
  double cpu0 = cpu_ms_now();
  auto t0 = std::chrono::steady_clock::now();
  body();
  auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(), cpu_ms_now() - cpu0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "import_backend_bench: %s\n", what.c_str());
  std::exit(1);
}

void write_whole(const fs::path& p, const std::string& bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    die("cannot write " + p.string());
  ::close(fd);
}

// The plain copy: what any program that copies a tree of small files at least has to do.
void read_write_copy(const std::vector<std::string>& sources, const std::vector<std::string>& destinations) {
  std::vector<char> buffer(1 << 20);
  std::string made;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string& dest = destinations[i];
    std::string folder = dest.substr(0, dest.rfind('/'));
    if (folder != made) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) die("cannot create " + folder);
      made = folder;
    }
    int from = ::open(sources[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) die("cannot open " + sources[i]);
    int to = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (to < 0) die("cannot create " + dest);
    for (;;) {
      ssize_t got = ::read(from, buffer.data(), buffer.size());
      if (got < 0) die("read failed");
      if (got == 0) break;
      if (::write(to, buffer.data(), static_cast<std::size_t>(got)) != got) die("write failed");
    }
    ::close(from);
    if (::close(to) != 0) die("close failed");
  }
}

void cp_r(const fs::path& from, const fs::path& to) {
  std::string a = from.string();
  std::string b = to.string();
  char cp[] = "cp";
  char r[] = "-r";
  char* argv[] = {cp, r, a.data(), b.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) die("cannot start cp");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("cp -r failed");
}

// The backend's import work, batch by batch with three batches in flight, as the page asks.
// A metadata text of the size the page's header worker writes for such a file.
std::string meta_text(std::size_t k) {
  std::string uid = "1.2.826.0.1.3680043.9.73." + std::to_string(k);
  std::string meta = R"({"sopInstanceUid":")" + uid + R"(","studyInstanceUid":"1.2.826.0.1.3680043.9.71.0",)";
  meta += R"("seriesInstanceUid":"1.2.826.0.1.3680043.9.72.0","patientName":"BENCH^PATIENT",)";
  meta += R"("patientId":"BENCH-0001","studyDate":"20240101","studyDescription":"Library benchmark study",)";
  meta += R"("seriesDescription":"Axial","modality":"CT","instanceNumber":1,"sliceLocation":0,)";
  meta += R"("rows":64,"columns":64,"pixelSpacing":[0.5,0.5],"windowCenter":40,"windowWidth":400,)";
  meta += R"("transferSyntaxUid":"1.2.840.10008.1.2.1","numberOfFrames":1})";
  return meta;
}

void backend_import(const std::vector<std::string>& sources, const std::vector<std::string>& destinations,
                    const AllowedPaths& allowed, const FakeApp& app, bool headers, bool copies,
                    std::size_t in_flight = kBatchesInFlight, persistence::LoadedDatabases* index = nullptr) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failures{0};
  auto driver = [&] {
    for (;;) {
      std::size_t from = next.fetch_add(kBatchFiles);
      if (from >= sources.size()) return;
      std::size_t to = std::min(sources.size(), from + kBatchFiles);
      if (headers) {
        std::vector<std::string> paths(sources.begin() + static_cast<long>(from),
                                       sources.begin() + static_cast<long>(to));
        auto reply = scan::read_scan_headers(paths, 65536, allowed, app);
        if (!reply) die(reply.error());
        // Every file read: status 0 after the count.
        std::size_t at = 4;
        for (std::size_t i = from; i < to; ++i) {
          if ((*reply)[at] != 0) failures++;
          std::uint32_t kept = 0;
          std::memcpy(&kept, reply->data() + at + 5, 4);
          at += 9 + kept;
        }
      }
      if (copies) {
        std::vector<scan::LibraryCopyRequest> requests;
        for (std::size_t i = from; i < to; ++i) requests.push_back({sources[i], destinations[i]});
        auto results = scan::copy_batch_into_library(requests, allowed, app);
        std::vector<scan::ImportIndexRow> rows;
        for (std::size_t i = 0; i < results.size(); ++i) {
          const auto& r = results[i];
          if (!r || !r->copied) {
            failures++;
          } else if (index) {
            rows.push_back({destinations[from + i], "/library", r->size, r->modified_ms, meta_text(from + i)});
          }
        }
        if (index) {
          if (auto saved = scan::save_import_index_rows(index, rows); !saved) die(saved.error());
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < in_flight; ++i) threads.emplace_back(driver);
  for (auto& t : threads) t.join();
  if (failures) die(std::to_string(failures.load()) + " files failed");
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (n == 0 || runs < 1) die("usage: import_backend_bench [files] [runs]");

  std::string pattern = (fs::temp_directory_path() / "quillora-import-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) die("no temporary folder");
  fs::path work = fs::canonical(pattern);
  fs::path source = work / "source";
  FakeApp app;
  app.grants.insert("/");  // every folder the benchmark makes is granted
  app.data_dir = work / "appdata";
  app.home = app.data_dir;
  if (!scan::ensure_managed_library(app.data_dir)) die("cannot create the library");
  fs::path library = app.data_dir / scan::kManagedLibraryFolder;
  AllowedPaths allowed;
  allowed.add_root(source);

  std::vector<std::string> sources;
  std::vector<std::string> destinations;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t series = k / kFilesPerSeries;
    std::size_t study = series / kSeriesPerStudy;
    fs::path folder = source / ("s" + std::to_string(study)) / ("r" + std::to_string(series));
    if (k % kFilesPerSeries == 0) fs::create_directories(folder);
    fs::path file = folder / (std::to_string(k) + ".dcm");
    std::string bytes = dicom_file(k);
    write_whole(file, bytes);
    sources.push_back(file.string());
    destinations.push_back((library / ("1.2.826.0.1.3680043.9.71." + std::to_string(study)) /
                            ("1.2.826.0.1.3680043.9.72." + std::to_string(series)) /
                            ("1.2.826.0.1.3680043.9.73." + std::to_string(k) + ".dcm"))
                               .string());
  }
  std::size_t file_size = dicom_file(0).size();
  // The scan index the import writes its rows to, emptied before each run.
  fs::path index_file = work / "viewer.db";
  if (auto made = dbtest::make_library_db(index_file); !made.empty()) die(made);
  persistence::LoadedDatabases index;
  {
    auto db = persistence::Database::open(index_file);
    if (!db) die(db.error());
    index.insert(scan::kScanIndexDatabase, *db);
  }
  auto empty_index = [&] {
    dbtest::RawDb raw(index_file);
    if (auto e = raw.exec("DELETE FROM desktop_scan_cache; PRAGMA wal_checkpoint(TRUNCATE)"); !e.empty()) die(e);
  };
  fs::path plain = work / "plain";

  auto empty_library = [&] {
    for (const auto& entry : fs::directory_iterator(library)) fs::remove_all(entry.path());
  };
  struct Mode {
    const char* name;
    std::function<void()> setup;
    std::function<void()> body;
    std::vector<double> wall, cpu;
  };
  std::vector<Mode> modes;
  // The read+write reference writes the source's own layout, its destination list made beforehand.
  std::vector<std::string> plain_dest;
  for (const auto& d : destinations) plain_dest.push_back((plain / fs::path(d).lexically_relative(library)).string());
  modes.push_back({"read+write, one thread",
                   [&] { fs::remove_all(plain); },
                   [&] { read_write_copy(sources, plain_dest); },
                   {},
                   {}});
  modes.push_back({"cp -r", [&] { fs::remove_all(plain); }, [&] { cp_r(source, plain); }, {}, {}});
  modes.push_back({"backend import (headers + copies)",
                   empty_library,
                   [&] { backend_import(sources, destinations, allowed, app, true, true); },
                   {},
                   {}});
  modes.push_back({"backend import, one batch at a time",
                   empty_library,
                   [&] { backend_import(sources, destinations, allowed, app, true, true, 1); },
                   {},
                   {}});
  modes.push_back({"backend header batches alone",
                   nullptr,
                   [&] { backend_import(sources, destinations, allowed, app, true, false); },
                   {},
                   {}});
  modes.push_back({"backend copy batches alone",
                   empty_library,
                   [&] { backend_import(sources, destinations, allowed, app, false, true); },
                   {},
                   {}});

  modes.push_back({"backend copy batches + index rows",
                   [&] {
                     empty_library();
                     empty_index();
                   },
                   [&] { backend_import(sources, destinations, allowed, app, false, true, kBatchesInFlight, &index); },
                   {},
                   {}});

  // A third argument keeps only the modes whose name holds it (for a profiler), the reference always.
  if (argc > 3) {
    std::string only = argv[3];
    modes.erase(std::remove_if(modes.begin() + 1, modes.end(),
                               [&](const Mode& m) { return std::string(m.name).find(only) == std::string::npos; }),
                modes.end());
  }
  std::printf("%zu files of %zu B, %d runs each, load %.2f at the start\n", n, file_size, runs, load_average());
  for (int run = 0; run < runs + 1; ++run) {
    for (auto& mode : modes) {
      if (mode.setup) mode.setup();
      Sample s = timed(mode.body);
      // The first round warms the caches and is not counted.
      if (run == 0) continue;
      mode.wall.push_back(s.wall_ms);
      mode.cpu.push_back(s.cpu_ms);
    }
  }
  double ref_wall = median(modes[0].wall);
  double ref_cpu = median(modes[0].cpu);
  std::printf("%-36s %12s %12s %10s %10s\n", "", "wall us/file", "cpu us/file", "wall/ref", "cpu/ref");
  for (const auto& mode : modes) {
    double wall = median(mode.wall);
    double cpu = median(mode.cpu);
    std::printf("%-36s %12.1f %12.1f %10.2f %10.2f\n", mode.name, 1000 * wall / static_cast<double>(n),
                1000 * cpu / static_cast<double>(n), wall / ref_wall, cpu / ref_cpu);
  }
  std::printf("load %.2f at the end\n", load_average());
  fs::remove_all(work);
  return 0;
}
