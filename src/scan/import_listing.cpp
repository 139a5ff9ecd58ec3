/*
 * Lists an import's roots into a listing held by the backend, keeps listings per job in a small
 * bounded set, and answers header reads for files named by their place in a listing.
 * list_import_roots fills a ManifestCollector, sorts it by path and splits each entry into three
 * parallel vectors, and only after that widens `allowed`. read_import_headers turns places into
 * source paths, hands them to read_scan_headers and appends one trailer record per file.
 * ImportListings guards its deque with one mutex, so its three calls may come from any thread.
 */
#include "scan/import_listing.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>

#include "path_util/path_util.hpp"
#include "scan/header_batch.hpp"
#include "scan/manifest.hpp"

namespace scan {

namespace {

// Appends the raw bytes of `value` at the end of `out`; the static_assert makes host order the
// reply's little-endian.
template <typename T>
void put(std::vector<std::uint8_t>& out, T value) {
  static_assert(std::endian::native == std::endian::little, "the reply is written in host order");
  const auto at = out.size();
  out.resize(at + sizeof value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

}  // namespace

Result<ImportListingOutcome> list_import_roots(const std::vector<std::string>& roots, std::size_t max_depth,
                                               std::size_t cap, AllowedPaths& allowed, const AppHandle& app) {
  ManifestCollector collector(cap);
  auto kept = collect_granted_import_roots(roots, max_depth, collector, app);
  if (!kept) return fail(kept.error());
  // An empty optional means the listing passed `cap`: the outcome carries no listing, and the
  // roots are not added to `allowed`.
  if (!*kept) return ImportListingOutcome{nullptr, cap};
  auto& entries = collector.entries();
  // The order of "read_import_manifest": by the path as shown, stable.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
  auto listing = std::make_shared<ImportListing>();
  listing->sources.reserve(entries.size());
  listing->shown.reserve(entries.size());
  listing->sizes.reserve(entries.size());
  for (auto& e : entries) {
    // The source is taken while `e.path` is still intact, because the next line moves it into
    // `shown`.
    listing->sources.push_back(e.path_bytes.empty() ? e.path : std::move(e.path_bytes));
    listing->shown.push_back(std::move(e.path));
    listing->sizes.push_back(e.size);
  }
  allowed.add_roots(std::move(**kept));
  return ImportListingOutcome{std::move(listing), cap};
}

void ImportListings::keep(const std::string& job, std::shared_ptr<const ImportListing> listing) {
  std::lock_guard lock(mutex_);
  // Removing an earlier listing of the same job first keeps each job in the deque once, so the
  // trim below drops only other jobs.
  std::erase_if(kept_, [&](const auto& one) { return one.first == job; });
  kept_.emplace_back(job, std::move(listing));
  while (kept_.size() > kKept) kept_.pop_front();
}

std::shared_ptr<const ImportListing> ImportListings::find(const std::string& job) const {
  std::lock_guard lock(mutex_);
  for (const auto& one : kept_) {
    // The shared_ptr copy keeps the listing alive for its reader even if end or a later keep drops
    // it meanwhile.
    if (one.first == job) return one.second;
  }
  return nullptr;
}

void ImportListings::end(const std::string& job) {
  std::lock_guard lock(mutex_);
  std::erase_if(kept_, [&](const auto& one) { return one.first == job; });
}

Result<std::vector<std::uint8_t>> read_import_headers(const ImportListing& listing,
                                                      const std::vector<std::size_t>& entries, std::size_t max_bytes,
                                                      const AllowedPaths& allowed, const AppHandle& app) {
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (auto i : entries) {
    // Every place is checked before any file is read, so one bad place fails the whole call with
    // nothing read.
    if (i >= listing.sources.size()) {
      return fail("read_import_headers: no file " + std::to_string(i) + " in a listing of " +
                  std::to_string(listing.sources.size()));
    }
    paths.push_back(listing.sources[i]);
  }
  auto reply = read_scan_headers(paths, max_bytes, allowed, app);
  if (!reply) return reply;
  std::size_t trailer = 0;
  // Each record is 20 fixed bytes (u32 place, f64 size, u32 shown length, u32 source length) plus
  // its texts; source bytes are counted even when only a zero length is written, so this is an
  // upper bound.
  for (auto i : entries) trailer += 20 + listing.shown[i].size() + listing.sources[i].size();
  reply->reserve(reply->size() + trailer);
  for (auto i : entries) {
    const auto& shown = listing.shown[i];
    const auto& source = listing.sources[i];
    put(*reply, static_cast<std::uint32_t>(i));
    put(*reply, static_cast<double>(listing.sizes[i]));
    put(*reply, static_cast<std::uint32_t>(shown.size()));
    reply->insert(reply->end(), shown.begin(), shown.end());
    // The bytes of a name that its text cannot show, for the calls that name the file by path.
    const bool as_shown = source == shown;
    // A length of 0 marks a source equal to its shown path, so a UTF-8 name's bytes are not sent
    // twice.
    put(*reply, static_cast<std::uint32_t>(as_shown ? 0 : source.size()));
    if (!as_shown) reply->insert(reply->end(), source.begin(), source.end());
  }
  return reply;
}

}  // namespace scan
