/*
 * Lists the regular files under canonical roots into a ManifestCollector, then renders them as a
 * sorted JSON array or a packed little-endian byte layout. collect_root_entries inspects a root
 * with lstat. A folder is walked either by walk_root_in_parallel, whose result is adopted whole,
 * or by walk_folder through CollectorVisitor, which feeds record_file one file at a time; a
 * regular file root is recorded directly. The collector holds the root texts, the entries and a
 * seen count, and its optional cap turns a full listing into WalkOutcome::TooLarge. Callers
 * authorise roots first, then collect, then call a finish function, which sorts the entries in
 * place.
 */
#include "scan/manifest.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>

#include "common/json_string.hpp"
#include "common/os_error.hpp"
#include "common/path_bytes.hpp"
#include "common/processors.hpp"
#include "common/utf8.hpp"
#include "path_util/path_util.hpp"
#include "scan/folder_walk.hpp"

namespace scan {

namespace {

// Every root, path and error message passes through here, so listings and messages stay UTF-8 even
// when the file system's bytes are not.
std::string display(std::string_view bytes) { return utf8::lossy(bytes); }

// The one-thread walk into the collector.
class CollectorVisitor final : public FolderVisitor {
 public:
  // The collector is held by reference and must outlive the walk; root is the index add_root
  // returned, stamped on every entry this visitor records.
  CollectorVisitor(ManifestCollector& collector, std::size_t root, std::size_t max_depth, Folders folders)
      : collector_(collector), root_(root), max_depth_(max_depth), folders_(folders) {}

  // Passes record_file's answer on unchanged: true once the cap is full, the answer that stops the
  // walk.
  bool file(const std::string& path, std::string_view name, const struct stat& st) override {
    return collector_.record_file(root_, path, name, st);
  }

  // Subfolders recurse through walk_folder with this same visitor, so the depth limit and the
  // folder filter apply at every level.
  Result<WalkOutcome> folder(int fd, std::string path, std::size_t depth) override {
    return walk_folder(fd, path, depth, max_depth_, *this);
  }

  bool enters(std::string_view name) const override { return folder_entered(folders_, name); }

 private:
  ManifestCollector& collector_;
  std::size_t root_;
  std::size_t max_depth_;
  Folders folders_;
};

// Writes one JSON object; e.root must be a valid index into roots. modifiedMs is the literal null
// when the time is unknown, and pathBytes appears only for a path whose bytes were not valid
// UTF-8.
void append_entry(std::string& out, const ManifestEntry& e, const std::vector<std::string>& roots) {
  out += "{\"path\":";
  json_text::append_json_string(out, e.path);
  out += ",\"name\":";
  json_text::append_json_string(out, e.name);
  out += ",\"rootPath\":";
  json_text::append_json_string(out, roots[e.root]);
  out += ",\"size\":";
  out += std::to_string(e.size);
  out += ",\"modifiedMs\":";
  out += e.modified_ms ? std::to_string(*e.modified_ms) : std::string("null");
  if (!e.path_bytes.empty()) {
    out += ",\"pathBytes\":\"";
    out += path_bytes::to_hex(e.path_bytes);
    out += '"';
  }
  out += '}';
}

}  // namespace

// Example: tv_sec 1 and tv_nsec 999999999 give 1000 + 999 = 1999 ms, with the nanoseconds
// truncated rather than rounded. Negative seconds give no value, and seconds past max/1000, or a
// sum that would pass the maximum, saturate at INT64_MAX instead of overflowing.
std::optional<std::int64_t> modified_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  if (sec > kMax / 1000) return kMax;
  std::int64_t ms = sec * 1000;
  std::int64_t frac = static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1000000;
  return ms > kMax - frac ? kMax : ms + frac;
}

// Roots are stored in their display form, and the index is simply the position, so adding the same
// root twice yields two indexes.
std::size_t ManifestCollector::add_root(std::string root_path) {
  roots_.push_back(display(root_path));
  return roots_.size() - 1;
}

// The path bytes are kept only when the lossy conversion changed them. A name that is not valid
// UTF-8 falls back to the whole display path, which the packed form later marks with flag bit 0.
ManifestEntry make_manifest_entry(std::size_t root, const std::string& path, std::string_view name,
                                  const struct stat& st) {
  ManifestEntry e;
  e.path = display(path);
  if (e.path != path) e.path_bytes = path;
  e.name = utf8::is_valid(name) ? std::string(name) : e.path;
  e.root = root;
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.modified_ms = modified_ms_of(st);
  return e;
}

// seen_ counts every file offered, refused ones included, so seen() can exceed entries().size().
// With cap 2, the third call returns true and records nothing.
bool ManifestCollector::record_file(std::size_t root, const std::string& path, std::string_view name,
                                    const struct stat& st) {
  ++seen_;
  if (cap_ && entries_.size() >= *cap_) return true;
  entries_.push_back(make_manifest_entry(root, path, name, st));
  return false;
}

// Saturates at zero, so a full collector reports no room rather than wrapping around.
std::optional<std::size_t> ManifestCollector::room() const {
  if (!cap_) return std::nullopt;
  return *cap_ > entries_.size() ? *cap_ - entries_.size() : 0;
}

// There is no cap check here; found is expected to respect the room() that was passed to the
// parallel walk.
void ManifestCollector::adopt(std::vector<ManifestEntry>&& found) {
  seen_ += found.size();
  entries_.insert(entries_.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
}

// For example, 8 usable processors give 4 threads, and 0 gives 1.
unsigned default_listing_threads() {
  // The processors this process may run on (its affinity and CPU quota), not the machine's.
  return static_cast<unsigned>(std::clamp<std::size_t>(common::usable_processors(), 1, 4));
}

// lstat is used so that a symbolic link root is neither a folder nor a regular file, and falls
// through to the empty Complete result without a root being registered.
Result<WalkOutcome> collect_root_entries(const std::filesystem::path& root, std::size_t max_depth,
                                         ManifestCollector& collector, Folders folders, unsigned threads) {
  const std::string& root_path = root.native();
  struct stat st {};
  if (::lstat(root_path.c_str(), &st) != 0) {
    return fail(fmt::format("scan-manifest: failed to stat {}: {}", display(root_path), os_error_text(errno)));
  }
  if (S_ISDIR(st.st_mode)) {
    std::size_t index = collector.add_root(root_path);
    auto open_root = [&]() -> Result<int> {
      int fd = ::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        return fail(
            fmt::format("scan-manifest: failed to read directory {}: {}", display(root_path), os_error_text(errno)));
      }
      return fd;
    };
    // Several threads list a large folder in a fraction of the time one takes (each file costs a
    // status call). A walk that is not complete is walked again on one thread, so a failure or
    // the cap is met as the one-thread walk meets them, in the listing's own order.
    if (threads > 1) {
      auto fd = open_root();
      if (!fd) return fail(fd.error());
      // The collector's room is passed along so that a capped listing stops the parallel walk
      // within the cap.
      auto found = walk_root_in_parallel(index, *fd, root_path, max_depth, folders, collector.room(), threads);
      // A result is adopted in one move and reported Complete; no result falls through to a fresh
      // descriptor and the one-thread walk.
      if (found) {
        collector.adopt(std::move(*found));
        return WalkOutcome::Complete;
      }
    }
    auto fd = open_root();
    if (!fd) return fail(fd.error());
    CollectorVisitor visit(collector, index, max_depth, folders);
    return walk_folder(*fd, root_path, 0, max_depth, visit);
  }
  // A regular file root is listed as itself, named by its last path component; a full cap reports
  // TooLarge.
  if (S_ISREG(st.st_mode)) {
    std::size_t index = collector.add_root(root_path);
    std::string name = root.filename().native();
    return collector.record_file(index, root_path, name, st) ? WalkOutcome::TooLarge : WalkOutcome::Complete;
  }
  // Links, devices, sockets and other kinds list nothing and still succeed.
  return WalkOutcome::Complete;
}

// The library path is canonicalised so that it compares with the canonical argument; a missing
// library folder makes canonical fail, and the answer is false.
bool is_managed_library(const std::filesystem::path& canonical, const AppHandle& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return false;
  std::error_code ec;
  auto library = std::filesystem::canonical(*data_dir / kManagedLibraryFolder, ec);
  return !ec && is_component_prefix(library, canonical);
}

// create_directories also makes the data directory, and an already existing folder is not an
// error.
Result<void> ensure_managed_library(const std::filesystem::path& data_dir) {
  std::error_code ec;
  auto library = data_dir / kManagedLibraryFolder;
  std::filesystem::create_directories(library, ec);
  if (ec) return fail("unable to create the managed library " + library.string() + ": " + ec.message());
  return {};
}

// The root enters allowed at once, before any listing, unlike the import road, which waits for a
// complete listing.
Result<std::filesystem::path> resolve_authorized_root(std::string_view root_text, AllowedPaths& allowed,
                                                      const AppHandle& app) {
  auto canonical = path_util::resolve_canonical_path(root_text, "scan-manifest");
  if (!canonical) return canonical;
  // The managed library is the program's own folder, so a library scan lists it like a folder
  // the user granted; the rest of the data directory stays outside the listing.
  if (!app.runtime_grants_cover(*canonical) && !is_managed_library(*canonical, app)) {
    return fail("scan-manifest: path is outside granted scope: " + path_util::shown_segment(root_text));
  }
  allowed.add_root(*canonical);
  return canonical;
}

namespace {

// std::string comparison orders the display paths by bytes. Stability keeps collection order for
// equal paths, such as two non-UTF-8 paths that display the same.
void sort_entries(ManifestCollector& collector) {
  auto& entries = collector.entries();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
}

// memcpy writes at any offset without alignment concerns; the static_assert ensures host order is
// the little-endian order the layout promises.
template <typename T>
void put(std::vector<std::uint8_t>& out, std::size_t at, T value) {
  static_assert(std::endian::native == std::endian::little, "the packed listing is written in host order");
  std::memcpy(out.data() + at, &value, sizeof value);
}

}  // namespace

// The 160 bytes per entry is only a reservation hint; an empty collector yields "[]".
std::string finish_manifest_json(ManifestCollector& collector) {
  sort_entries(collector);
  auto& entries = collector.entries();
  std::string out;
  out.reserve(2 + entries.size() * 160);
  out += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    append_entry(out, entries[i], collector.roots());
  }
  out += ']';
  return out;
}

// Example: one root "/a" and the paths "/a/x" and "/a/yy". The header is 16 bytes, plus 4 + 2 for
// the root, which is 22, rounded up to 24. Sizes then start at 24, times at 40, root indexes at
// 56, flags at 64 and paths at 66. The path block is 5 + 6 = 11 bytes, so the total is 77.
std::vector<std::uint8_t> finish_manifest_packed(ManifestCollector& collector,
                                                 const std::vector<std::uint8_t>* more_flags) {
  sort_entries(collector);
  const auto& entries = collector.entries();
  const auto& roots = collector.roots();
  const std::size_t n = entries.size();
  std::size_t path_block_size = 0;
  for (const auto& e : entries) path_block_size += e.path.size() + 1;
  std::size_t at = 16;
  for (const auto& root : roots) at += 4 + root.size();
  // Rounding up to a multiple of 8 keeps both f64 arrays 8-byte aligned from the start of the
  // buffer.
  at = (at + 7) & ~std::size_t{7};
  const std::size_t sizes_at = at;
  const std::size_t times_at = sizes_at + 8 * n;
  const std::size_t roots_at = times_at + 8 * n;
  const std::size_t flags_at = roots_at + 4 * n;
  const std::size_t paths_at = flags_at + n;
  // The buffer is zero-filled, so the padding and each path's terminating zero are already in
  // place; the path loop only skips one byte after each path.
  std::vector<std::uint8_t> out(paths_at + path_block_size, 0);
  std::memcpy(out.data(), "QSM1", 4);
  put<std::uint32_t>(out, 4, static_cast<std::uint32_t>(n));
  put<std::uint32_t>(out, 8, static_cast<std::uint32_t>(roots.size()));
  put<std::uint32_t>(out, 12, static_cast<std::uint32_t>(path_block_size));
  at = 16;
  for (const auto& root : roots) {
    put<std::uint32_t>(out, at, static_cast<std::uint32_t>(root.size()));
    std::memcpy(out.data() + at + 4, root.data(), root.size());
    at += 4 + root.size();
  }
  at = paths_at;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = entries[i];
    put<double>(out, sizes_at + 8 * i, static_cast<double>(e.size));
    put<double>(out, times_at + 8 * i,
                e.modified_ms ? static_cast<double>(*e.modified_ms) : std::numeric_limits<double>::quiet_NaN());
    put<std::uint32_t>(out, roots_at + 4 * i, static_cast<std::uint32_t>(e.root));
    std::uint8_t flags = e.name == e.path ? 1 : 0;  // a name never holds "/", a path always does
    // A more_flags shorter than the listing leaves the remaining entries with bit 0 alone.
    if (more_flags && i < more_flags->size()) flags |= (*more_flags)[i];
    out[flags_at + i] = flags;
    std::memcpy(out.data() + at, e.path.data(), e.path.size());
    at += e.path.size() + 1;
  }
  return out;
}

// Stops at the first root that fails, leaving earlier roots' entries in the collector; a TooLarge
// outcome is not acted on here.
Result<void> collect_scan_manifest(const std::vector<ListedRoot>& roots, std::size_t max_depth,
                                   ManifestCollector& collector) {
  for (const auto& root : roots) {
    auto walked = collect_root_entries(root.path, max_depth, collector, root.folders);
    if (!walked) return fail(walked.error());
  }
  return {};
}

// Without a cap, TooLarge cannot arise, so only a walk failure ends the listing early.
Result<std::string> manifest_of_roots(const std::vector<ListedRoot>& roots, std::size_t max_depth) {
  ManifestCollector collector(std::nullopt);
  auto walked = collect_scan_manifest(roots, max_depth, collector);
  if (!walked) return fail(walked.error());
  return finish_manifest_json(collector);
}

// Unlike resolve_authorized_root, only run-time grants are accepted here. The first root whose
// walk meets the cap ends the loop with an empty optional, and the roots kept so far are dropped.
Result<std::optional<std::vector<std::filesystem::path>>> collect_granted_import_roots(
    const std::vector<std::string>& roots, std::size_t max_depth, ManifestCollector& collector, const AppHandle& app) {
  std::vector<std::filesystem::path> kept;
  for (const auto& text : roots) {
    auto canonical = path_util::resolve_canonical_path(text, "scan-manifest");
    if (!canonical) return fail(canonical.error());
    if (!app.runtime_grants_cover(*canonical)) {
      return fail("scan-manifest: path is outside granted scope: " + path_util::shown_segment(text));
    }
    auto walked = collect_root_entries(*canonical, max_depth, collector);
    if (!walked) return fail(walked.error());
    kept.push_back(*canonical);
    if (*walked == WalkOutcome::TooLarge) return std::optional<std::vector<std::filesystem::path>>{};
  }
  return std::optional{std::move(kept)};
}

// With cap 12000, an over-cap listing returns {"status":"too-large","cap":12000}. The listing is
// built before add_roots consumes the kept roots.
Result<std::string> read_authorized_import_manifest_with_cap(const std::vector<std::string>& roots,
                                                             std::size_t max_depth, std::size_t cap,
                                                             AllowedPaths& allowed, const AppHandle& app) {
  ManifestCollector collector(cap);
  auto kept = collect_granted_import_roots(roots, max_depth, collector, app);
  if (!kept) return fail(kept.error());
  if (!*kept) return fmt::format("{{\"status\":\"too-large\",\"cap\":{}}}", cap);
  std::string listing = finish_manifest_json(collector);
  allowed.add_roots(std::move(**kept));
  return listing;
}

}  // namespace scan
