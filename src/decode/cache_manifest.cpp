/*
 * Maintains the cache manifest's list of entries, one vector passed from call to call.
 * load_cache_manifest reads it from disk, and reconcile_cache_directory brings it in line with the
 * files actually in the folder. apply_pending_cache_touches merges the hits recorded by other
 * threads, upsert_manifest_entry lists a newly written entry, enforce_cache_limits evicts the
 * least recently used, and save_cache_manifest writes the list back whole. The only state shared
 * outside the I/O lock is the mutex-guarded map of hits: record_cache_touch fills it and
 * apply_pending_cache_touches empties it.
 */
#include "decode/cache_manifest.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "common/atomic_file.hpp"
#include "common/bounded_file.hpp"
#include "common/bounded_json.hpp"
#include "common/dir_entries.hpp"
#include "common/os_error.hpp"
#include "decode/cache_entry.hpp"
#include "decode/cache_key.hpp"
#include "decode/cache_paths.hpp"

namespace decode {

namespace {

// The latest hit time for each key since the last write; the map holds each key once.
struct Touches {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> times;
};

Touches& pending_cache_touches() {
  static Touches touches;
  return touches;
}

bool entry_less(const DecodeCacheManifestEntry& a, const DecodeCacheManifestEntry& b) {
  if (a.last_accessed_ms != b.last_accessed_ms) return a.last_accessed_ms < b.last_accessed_ms;
  // The key comparison breaks ties between equal times, so the eviction order never depends on the
  // order of the list.
  return a.key < b.key;  // byte order, a proper prefix first
}

}  // namespace

std::uint64_t cache_now_ms() {
  auto ms = now_ms();
  // A clock reading before the epoch is clamped to 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Result<std::vector<DecodeCacheManifestEntry>> load_cache_manifest(const std::filesystem::path& manifest_path) {
  struct stat st {};
  // A manifest whose status cannot be read, whether missing or not, counts as empty;
  // reconcile_cache_directory then adopts the folder's complete entries.
  if (::stat(manifest_path.c_str(), &st) != 0) return std::vector<DecodeCacheManifestEntry>{};
  // A manifest grown past any this cache writes is damaged, as one that is not JSON is.
  auto bytes = read_bounded_file(manifest_path, kMaxManifestBytes);
  // A file that is too large is reported as a parse failure, the same as damaged text, and not as
  // a read failure.
  if (!bytes && bytes.error().kind == BoundedFileError::Kind::too_large) {
    return fail("Failed to parse cache manifest: " + bytes.error().text);
  }
  if (!bytes) return fail("Failed to read cache manifest: " + bytes.error().text);
  auto parsed = bounded_json::parse(*bytes, {kMaxManifestBytes, bounded_json::default_max_depth});
  if (!parsed) {
    // Only errors that exceed the bounds keep their own text; every other parse error becomes one
    // fixed message.
    return fail("Failed to parse cache manifest: " +
                (parsed.error().past_bounds ? parsed.error().text : std::string("the text is not JSON")));
  }
  const auto& doc = *parsed;
  if (!doc.is_object() || !doc.contains("entries") || !doc["entries"].is_array()) {
    return fail("Failed to parse cache manifest: missing field `entries`");
  }
  std::vector<DecodeCacheManifestEntry> entries;
  for (const auto& e : doc["entries"]) {
    if (!e.is_object()) return fail("Failed to parse cache manifest: an entry is not an object");
    auto key = e.find("key");
    auto length = e.find("pixelDataLength");
    auto accessed = e.find("lastAccessedMs");
    // A single malformed entry fails the whole load, not just that entry.
    if (key == e.end() || !key->is_string() || length == e.end() || !length->is_number_unsigned() ||
        accessed == e.end() || !accessed->is_number_unsigned()) {
      return fail("Failed to parse cache manifest: an entry lacks `key`, `pixelDataLength` or `lastAccessedMs`");
    }
    // A key that is not a digest would make eviction remove files by a name taken from the file.
    if (!is_cache_key(key->get<std::string>())) continue;
    entries.push_back({key->get<std::string>(), length->get<std::uint64_t>(), accessed->get<std::uint64_t>()});
  }
  return entries;
}

Result<void> reconcile_cache_directory(const std::filesystem::path& cache_dir,
                                       const std::filesystem::path& manifest_path,
                                       std::vector<DecodeCacheManifestEntry>& entries) {
  struct Found {
    bool has_raw = false;
    bool has_json = false;
  };
  // One pass of readdir over names: a full cache holds two thousand files, and each write lists
  // them all, so no path object is built per name.
  std::unordered_map<std::string, Found> discovered;
  DIR* dir = ::opendir(cache_dir.c_str());
  if (dir == nullptr) return fail("Failed to read cache directory: " + os_error_text(errno));
  struct DirCloser {
    DIR* dir;
    ~DirCloser() { ::closedir(dir); }
  } closer{dir};
  // The manifest is skipped by name when it lives in the listed folder (it always does here).
  const bool manifest_inside = manifest_path.parent_path() == cache_dir;
  const std::string manifest_name = manifest_path.filename().native();
  for (;;) {
    errno = 0;
    struct dirent* entry = next_dir_entry(dir);
    if (entry == nullptr) {
      if (errno != 0) return fail("Failed to inspect cache directory entry: " + os_error_text(errno));
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (manifest_inside && name == manifest_name) continue;
    // Any name containing ".tmp-" is treated as a leftover of an interrupted aside write. It is
    // removed before any key matching, and a failed removal stops the reconcile.
    if (name.find(".tmp-") != std::string_view::npos) {
      if (auto r = remove_if_present(cache_dir / std::string(name)); !r) {
        return fail("Failed to remove stale cache temp file: " + r.error());
      }
      continue;
    }
    // Only names that are exactly a key are the cache's own; everything else is left alone.
    bool raw = name.size() == 68 && name.substr(64) == ".raw";
    bool json = name.size() == 69 && name.substr(64) == ".json";
    if ((!raw && !json) || !is_cache_key(name.substr(0, 64))) continue;
    Found& found = discovered[std::string(name.substr(0, 64))];
    (raw ? found.has_raw : found.has_json) = true;
  }

  // A listed entry is dropped when either of its two files is missing from the listing.
  std::erase_if(entries, [&](const DecodeCacheManifestEntry& e) {
    auto found = discovered.find(e.key);
    return found == discovered.end() || !found->second.has_raw || !found->second.has_json;
  });
  std::unordered_set<std::string> listed;
  for (const auto& e : entries) listed.insert(e.key);

  DecodeCachePaths paths{cache_dir, manifest_path};
  for (const auto& [key, found] : discovered) {
    // A key with only one of its two files is a half entry, and the file that is present is
    // removed.
    if (!found.has_raw || !found.has_json) {
      auto r = remove_entry(
          paths, key, "Failed to remove partial cached pixel payload: ", "Failed to remove partial cached metadata: ");
      if (!r) return r;
      continue;
    }
    // Entries the manifest already lists are taken on trust; their ".json" is not read here.
    if (listed.count(key)) continue;
    auto [raw_path, json_path] = paths.entry_paths(key);
    std::string kind;
    std::optional<DecodedFrame> meta;
    bool unreadable = false;
    meta = read_entry_metadata(json_path, &unreadable);
    // The kind names the reason for removal. For example, a ".json" claiming 1024 bytes next to a
    // 1000-byte ".raw" gives "mismatched". An empty kind means the entry is adopted.
    if (!meta) {
      kind = unreadable ? "unreadable" : "invalid";
    } else {
      struct stat st {};
      if (::stat(raw_path.c_str(), &st) != 0) {
        kind = "missing";
      } else if (static_cast<std::uint64_t>(st.st_size) != meta->pixel_data_length) {
        kind = "mismatched";
      }
    }
    if (!kind.empty()) {
      auto r = remove_entry(paths, key, "Failed to remove " + kind + " cached pixel payload: ",
                            "Failed to remove " + kind + " cached metadata: ");
      if (!r) return r;
      continue;
    }
    // An adopted entry gets this moment as its last use, so it is among the last to be evicted.
    entries.push_back({key, meta->pixel_data_length, cache_now_ms()});
  }
  return {};
}

void record_cache_touch(const std::string& key, std::uint64_t when_ms) {
  auto& touches = pending_cache_touches();
  std::lock_guard lock(touches.mutex);
  touches.times[key] = when_ms;
}

void apply_pending_cache_touches(std::vector<DecodeCacheManifestEntry>& entries) {
  std::map<std::string, std::uint64_t> taken;
  {
    auto& touches = pending_cache_touches();
    std::lock_guard lock(touches.mutex);
    // Swapping under the lock holds up record_cache_touch only for the swap. Touches for keys that
    // are not in `entries` are discarded.
    taken.swap(touches.times);
  }
  for (auto& e : entries) {
    auto it = taken.find(e.key);
    // Taking the maximum means a pending touch never moves an entry's last use backwards.
    if (it != taken.end()) e.last_accessed_ms = std::max(e.last_accessed_ms, it->second);
  }
}

void upsert_manifest_entry(std::vector<DecodeCacheManifestEntry>& entries, const std::string& key,
                           std::uint64_t byte_count) {
  // Any earlier listing of `key` is removed first, so the new listing replaces it instead of
  // duplicating it.
  std::erase_if(entries, [&](const DecodeCacheManifestEntry& e) { return e.key == key; });
  entries.push_back({key, byte_count, cache_now_ms()});
}

Result<void> enforce_cache_limits(const std::filesystem::path& cache_dir,
                                  std::vector<DecodeCacheManifestEntry>& entries, const CacheLimits& limits) {
  // After the stable sort the oldest entry is at the front, and for equal times the smallest key
  // is.
  if (entries.size() >= 2) std::stable_sort(entries.begin(), entries.end(), entry_less);
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.pixel_data_length;
  DecodeCachePaths paths{cache_dir, {}};
  std::size_t evicted = 0;
  // With the default limits, 1003 entries lose 3 in this write. 1030 entries lose 20, and the 10
  // still over the limit are left for later writes.
  while ((entries.size() > limits.max_entries || total > limits.max_bytes) && !entries.empty() &&
         evicted < limits.max_evictions_per_write) {
    DecodeCacheManifestEntry oldest = entries.front();
    entries.erase(entries.begin());
    // The subtraction is clamped at zero, so the running total cannot wrap around.
    total = oldest.pixel_data_length > total ? 0 : total - oldest.pixel_data_length;
    ++evicted;
    // The entry has already left the list before its files are removed. If a removal fails, the
    // function returns at once with the rest of the list unchanged.
    auto r =
        remove_entry(paths, oldest.key, "Failed to evict cached pixel payload: ", "Failed to evict cached metadata: ");
    if (!r) return r;
  }
  return {};
}

Result<void> save_cache_manifest(const std::filesystem::path& manifest_path,
                                 const std::vector<DecodeCacheManifestEntry>& entries) {
  // Written by hand: the manifest is a flat list and may hold a thousand entries.
  // (Keys are digests, so they need no escaping.)
  std::string text = "{\"entries\":[";
  // The estimate is about 136 bytes per entry, so most lists are built without reallocating.
  text.reserve(32 + entries.size() * 136);
  char number[24];
  auto append_number = [&](std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the 24-byte buffer always holds the number.
    auto end = std::to_chars(number, number + sizeof number, value).ptr;
    text.append(number, end);
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) text += ',';
    text += "{\"key\":\"";
    text += entries[i].key;
    text += "\",\"pixelDataLength\":";
    append_number(entries[i].pixel_data_length);
    text += ",\"lastAccessedMs\":";
    append_number(entries[i].last_accessed_ms);
    text += '}';
  }
  text += "]}";
  // The text goes through write_cache_file, which writes it aside and renames it over the
  // manifest.
  auto r = write_cache_file(
      manifest_path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!r) return fail("Failed to write cache manifest: " + r.error());
  return {};
}

}  // namespace decode
