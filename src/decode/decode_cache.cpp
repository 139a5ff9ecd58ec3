#include "decode/decode_cache.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/atomic_file.hpp"
#include "common/bounded_file.hpp"
#include "common/bounded_json.hpp"
#include "common/os_error.hpp"
#include "decode/dataset_values.hpp"

namespace decode {

namespace {

std::uint64_t now_ms_unsigned() {
  auto ms = now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

struct Touches {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> times;
};

Touches& pending_cache_touches() {
  static Touches touches;
  return touches;
}

// Reads the whole regular file behind `fd` into `out` after its first `offset` bytes; its identity
// from the descriptor (taken before the read) in `identity`. A file whose size is not `expected`
// (when given) is refused before anything is read. Closes nothing.
Result<void> read_descriptor_into(int fd, std::vector<std::uint8_t>& out, std::size_t offset,
                                  std::optional<std::size_t> expected, FileIdentity* identity) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string("not a regular file"));
  auto size = static_cast<std::size_t>(st.st_size);
  if (expected && *expected != size) return fail(std::string("the file has another length"));
  if (identity) {
    *identity = FileIdentity{st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                             static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
  }
  out.resize(offset + size);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out.data() + offset + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(offset + done);
  return {};
}

Result<void> read_file_into(const std::filesystem::path& path, std::vector<std::uint8_t>& out, std::size_t offset,
                            std::optional<std::size_t> expected = std::nullopt, FileIdentity* identity = nullptr) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  auto r = read_descriptor_into(fd, out, offset, expected, identity);
  ::close(fd);
  return r;
}

// An entry's attributes as read from its ".json": none when the file cannot be read, is larger
// than any this cache writes, or is not the attributes of a frame (all alike: the entry is damaged).
std::optional<DecodedFrame> read_entry_metadata(const std::filesystem::path& json_path, bool* unreadable = nullptr) {
  auto text = read_bounded_file(json_path, kMaxEntryMetadataBytes);
  if (unreadable) *unreadable = !text && text.error().kind != BoundedFileError::Kind::too_large;
  if (!text) return std::nullopt;
  return parse_cache_metadata(*text);
}

// Removes a file; one that is already gone counts as removed.
Result<void> remove_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  return {};
}

Result<void> remove_pair(const DecodeCachePaths& paths, const std::string& key, const std::string& raw_message,
                         const std::string& json_message) {
  auto [raw, json] = paths.entry_paths(key);
  if (auto r = remove_if_present(raw); !r) return fail(raw_message + r.error());
  if (auto r = remove_if_present(json); !r) return fail(json_message + r.error());
  return {};
}

// The remembered key of each (canonical path, frame), with the identity the file had when the
// parse made that key. Bounded: past the bound it starts again empty, which only costs the next
// hit of each file one parse.
constexpr std::size_t kMaxRememberedKeys = 8192;

// What a hit of a remembered key needs besides the samples: the entry's attributes as read from
// its "<key>.json", and the identity its "<key>.raw" had when they were read together. Entry files
// are only ever replaced whole (written aside and renamed over), so while the ".raw" keeps that
// identity the attributes still describe it, and the ".json" need not be read again.
struct RememberedEntry {
  FileIdentity raw_identity;
  std::shared_ptr<const DecodedFrame> attributes;  // without pixels
};

struct RememberedKey {
  FileIdentity identity;
  std::string key;
  std::optional<RememberedEntry> entry;
};

struct KeyIndex {
  std::mutex mutex;
  std::unordered_map<std::string, RememberedKey> keys;
};

KeyIndex& key_index() {
  static KeyIndex index;
  return index;
}

std::string index_slot(const std::filesystem::path& canonical, std::uint32_t frame_index) {
  std::string slot = canonical.native();
  slot += '\0';
  slot += std::to_string(frame_index);
  return slot;
}

void forget_cache_key(const std::filesystem::path& canonical, std::uint32_t frame_index) {
  auto& index = key_index();
  std::lock_guard lock(index.mutex);
  index.keys.erase(index_slot(canonical, frame_index));
}

// Tells whether anything but this process's own writes changed the cache folder since the last
// look: a change notification watch on the folder, drained at the end of every write (those events
// are the write's own) and read at the start of the next (any event there came from elsewhere: a
// user's hand, a restore, a crash's leftovers are only ever seen through the full listing).
class FolderWatch {
 public:
  FolderWatch() = default;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch() { stop(); }

  // Watching `dir` from now on; false when the system gives no watch (the full listing then runs
  // on every write, as without one).
  bool watch(const std::filesystem::path& dir) {
    if (fd_ >= 0 && dir_ == dir) return true;
    stop();
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(fd_, dir.c_str(), kMask) < 0) {
      stop();
      return false;
    }
    dir_ = dir;
    return true;
  }

  // Reads every pending event; true when there was none and the watch still stands.
  bool quiet() {
    if (fd_ < 0) return false;
    bool none = true;
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        stop();
        return false;
      }
      none = false;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          stop();
          return false;
        }
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
    return none;
  }

  void stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    dir_.clear();
  }

 private:
  int fd_ = -1;
  std::filesystem::path dir_;
};

// Even with a quiet folder, every so many writes list it in full, so that a change slipped in
// while a write was running (its events are taken for the write's own) is not kept for long.
constexpr std::size_t kWritesBetweenFullListings = 256;

// The manifest as this process last saved it, with the identity of the file it saved, so that a
// write into an unchanged cache does not read and parse a thousand entries it wrote itself. Any
// other writer (a user's edit, a restore, another process) gives the file another identity, and
// the write then reads the file as always. Guarded by decode_cache_io_lock().
struct CacheMirror {
  bool valid = false;
  std::filesystem::path manifest_path;
  std::filesystem::path cache_dir;
  FileIdentity identity;
  std::vector<DecodeCacheManifestEntry> entries;
  std::size_t writes_since_listing = 0;
  FolderWatch watch;
};

// One mirror per cache folder (the program has one; tests and benchmarks use a few side by side),
// the least recently written dropped past a small bound.
CacheMirror& cache_mirror(const std::filesystem::path& cache_dir) {
  static std::list<std::pair<std::filesystem::path, CacheMirror>> mirrors;
  constexpr std::size_t kMaxMirrors = 4;
  auto it = std::find_if(mirrors.begin(), mirrors.end(), [&](const auto& m) { return m.first == cache_dir; });
  if (it != mirrors.end()) {
    mirrors.splice(mirrors.begin(), mirrors, it);
  } else {
    if (mirrors.size() >= kMaxMirrors) mirrors.pop_back();
    mirrors.emplace_front(std::piecewise_construct, std::forward_as_tuple(cache_dir), std::forward_as_tuple());
  }
  return mirrors.front().second;
}

bool entry_less(const DecodeCacheManifestEntry& a, const DecodeCacheManifestEntry& b) {
  if (a.last_accessed_ms != b.last_accessed_ms) return a.last_accessed_ms < b.last_accessed_ms;
  return a.key < b.key;  // byte order, a proper prefix first
}

}  // namespace

std::pair<std::filesystem::path, std::filesystem::path> DecodeCachePaths::entry_paths(std::string_view key) const {
  std::string k(key);
  return {cache_dir / (k + ".raw"), cache_dir / (k + ".json")};
}

Result<DecodeCachePaths, DecodeError> resolve_cache_paths(const AppHandle& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) {
    return fail(DecodeError{"cache-write", "Failed to resolve the desktop app data directory: " + data_dir.error()});
  }
  DecodeCachePaths paths{*data_dir / "decode-cache", *data_dir / "decode-cache" / "manifest.json"};
  // One look when the folder is there already, as it is on every decode but the first.
  struct stat st {};
  if (::stat(paths.cache_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return paths;
  std::error_code ec;
  std::filesystem::create_directories(paths.cache_dir, ec);
  if (ec || !std::filesystem::is_directory(paths.cache_dir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return fail(DecodeError{"cache-write", fmt::format("Failed to create decode cache directory {}: {}",
                                                       paths.cache_dir.string(), os_error_text(ec))});
  }
  return paths;
}

std::mutex& decode_cache_io_lock() {
  static std::mutex lock;
  return lock;
}

bool is_cache_key(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string cache_key_text(const std::filesystem::path& canonical, const std::string& sop_instance_uid,
                           std::uint32_t frame_index, const std::string& transfer_syntax_uid,
                           std::int64_t modified_ms) {
  std::string text = canonical.native();
  text += '|';
  text += sop_instance_uid.empty() ? std::string("missing-sop-instance-uid") : sop_instance_uid;
  text += '|';
  text += std::to_string(frame_index);
  text += '|';
  text += transfer_syntax_uid.empty() ? std::string("missing-transfer-syntax") : transfer_syntax_uid;
  text += '|';
  text += std::to_string(modified_ms);
  return text;
}

std::string sha256_hex(std::string_view data) {
  // Fetched once: an implicit fetch per call makes OpenSSL keep state per calling thread.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), md, &length, sha256, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

Result<std::string> compute_cache_key(const ParsedFile& file, const std::filesystem::path& canonical,
                                      std::uint32_t frame_index) {
  return compute_cache_key(file.identity_at_open(), get_text(file.dataset(), DCM_SOPInstanceUID).value_or(""),
                           file.transfer_syntax_uid(), canonical, frame_index);
}

Result<std::string> compute_cache_key(const FileIdentity& identity_at_open, const std::string& sop_instance_uid,
                                      const std::string& transfer_syntax_uid, const std::filesystem::path& canonical,
                                      std::uint32_t frame_index) {
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return fail("Failed to read file metadata: " + os_error_text(errno));
  if (st.st_mtim.tv_sec < 0) {
    return fail(fmt::format("Invalid file modification time: {} s before the Unix epoch", -st.st_mtim.tv_sec));
  }
  // Pixels read from a file that was replaced or rewritten during the parse must not be filed
  // under the key of whatever the path holds now.
  FileIdentity now{st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
  if (!(now == identity_at_open)) return fail("the file changed while it was read");
  std::int64_t modified_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return sha256_hex(cache_key_text(canonical, sop_instance_uid, frame_index, transfer_syntax_uid, modified_ms));
}

void record_cache_touch(const std::string& key, std::uint64_t when_ms) {
  auto& touches = pending_cache_touches();
  std::lock_guard lock(touches.mutex);
  touches.times[key] = when_ms;
}

namespace {

// The entry of `key` read through its ".json", its samples placed after `head` (of its attributes)
// in `bytes`; the identity of the ".raw" the samples came from in `raw_identity`. The caller holds
// decode_cache_io_lock().
std::optional<DecodedFrame> read_entry(const DecodeCachePaths& paths, const std::string& key, const ReplyHead& head,
                                       std::vector<std::uint8_t>& bytes, FileIdentity& raw_identity) {
  auto [raw_path, json_path] = paths.entry_paths(key);
  auto frame = read_entry_metadata(json_path);
  if (!frame) return std::nullopt;
  std::optional<std::string> prefix = head ? head(*frame) : std::string();
  if (!prefix) return std::nullopt;
  // Sized by the read, once the ".raw" is found to hold the length the metadata claims: the
  // metadata lies in a folder the page may write, and a claimed length is no size to allocate.
  bytes.assign(prefix->begin(), prefix->end());
  if (!read_file_into(raw_path, bytes, prefix->size(), frame->pixel_data_length, &raw_identity)) return std::nullopt;
  if (bytes.size() != prefix->size() + frame->pixel_data_length) return std::nullopt;
  return frame;
}

// The samples of a remembered entry whose ".raw" still has the identity it had when its
// attributes were read; nothing when it has another (the entry is then read through its ".json").
bool read_remembered_samples(const DecodeCachePaths& paths, const std::string& key, const RememberedEntry& entry,
                             std::size_t offset, std::vector<std::uint8_t>& bytes) {
  auto raw_path = paths.entry_paths(key).first;
  int fd = ::open(raw_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  FileIdentity now;
  auto r = read_descriptor_into(fd, bytes, offset, entry.attributes->pixel_data_length, &now);
  ::close(fd);
  return r && now == entry.raw_identity && bytes.size() == offset + entry.attributes->pixel_data_length;
}

// The slot's key and entry when the file still has the identity it had then; a changed file
// forgets its slot.
std::optional<RememberedKey> remembered_slot(const std::string& slot, const FileIdentity& identity) {
  auto& index = key_index();
  std::lock_guard lock(index.mutex);
  auto it = index.keys.find(slot);
  if (it == index.keys.end()) return std::nullopt;
  if (!(it->second.identity == identity)) {
    index.keys.erase(it);
    return std::nullopt;
  }
  return it->second;
}

// Keeps the attributes of the slot's entry, when the slot still names that key for that identity.
void remember_entry(const std::string& slot, const RememberedKey& seen, RememberedEntry entry) {
  auto& index = key_index();
  std::lock_guard lock(index.mutex);
  auto it = index.keys.find(slot);
  if (it == index.keys.end() || it->second.key != seen.key || !(it->second.identity == seen.identity)) return;
  it->second.entry = std::move(entry);
}

}  // namespace

std::optional<DecodedFrame> lookup_cached_frame(const DecodeCachePaths& paths, const std::string& key) {
  if (!is_cache_key(key)) return std::nullopt;
  std::lock_guard io(decode_cache_io_lock());
  std::vector<std::uint8_t> bytes;
  FileIdentity raw_identity;
  auto frame = read_entry(paths, key, nullptr, bytes, raw_identity);
  if (!frame) return std::nullopt;
  record_cache_touch(key, now_ms_unsigned());
  frame->pixels = std::move(bytes);
  return frame;
}

void remember_cache_key(const std::filesystem::path& canonical, std::uint32_t frame_index, const FileIdentity& identity,
                        const std::string& key) {
  if (!is_cache_key(key)) return;
  auto& index = key_index();
  std::string slot = index_slot(canonical, frame_index);
  std::lock_guard lock(index.mutex);
  if (index.keys.size() >= kMaxRememberedKeys && index.keys.find(slot) == index.keys.end()) index.keys.clear();
  index.keys[std::move(slot)] = RememberedKey{identity, key, std::nullopt};
}

std::optional<std::string> remembered_cache_key(const std::filesystem::path& canonical, std::uint32_t frame_index,
                                                const FileIdentity& identity) {
  auto seen = remembered_slot(index_slot(canonical, frame_index), identity);
  if (!seen) return std::nullopt;
  return seen->key;
}

std::optional<CachedReply> lookup_remembered_reply(const DecodeCachePaths& paths,
                                                   const std::filesystem::path& canonical, std::uint32_t frame_index,
                                                   const ReplyHead& head) {
  auto identity = identity_of_path(canonical);
  if (!identity) return std::nullopt;
  std::string slot = index_slot(canonical, frame_index);
  auto seen = remembered_slot(slot, *identity);
  if (!seen) return std::nullopt;
  std::lock_guard io(decode_cache_io_lock());
  CachedReply reply;
  if (seen->entry) {
    const DecodedFrame& attributes = *seen->entry->attributes;
    std::optional<std::string> prefix = head ? head(attributes) : std::string();
    if (prefix) {
      reply.bytes.reserve(prefix->size() + attributes.pixel_data_length);
      reply.bytes.assign(prefix->begin(), prefix->end());
      if (read_remembered_samples(paths, seen->key, *seen->entry, prefix->size(), reply.bytes)) {
        record_cache_touch(seen->key, now_ms_unsigned());
        reply.frame = attributes;
        return reply;
      }
      reply.bytes.clear();
    }
  }
  FileIdentity raw_identity;
  auto frame = read_entry(paths, seen->key, head, reply.bytes, raw_identity);
  if (!frame) {
    forget_cache_key(canonical, frame_index);
    return std::nullopt;
  }
  record_cache_touch(seen->key, now_ms_unsigned());
  remember_entry(slot, *seen, RememberedEntry{raw_identity, std::make_shared<const DecodedFrame>(*frame)});
  reply.frame = std::move(*frame);
  return reply;
}

std::optional<DecodedFrame> lookup_remembered_frame(const DecodeCachePaths& paths,
                                                    const std::filesystem::path& canonical, std::uint32_t frame_index) {
  auto hit = lookup_remembered_reply(paths, canonical, frame_index, nullptr);
  if (!hit) return std::nullopt;
  hit->frame.pixels = std::move(hit->bytes);
  return std::move(hit->frame);
}

Result<std::vector<DecodeCacheManifestEntry>> load_cache_manifest(const std::filesystem::path& manifest_path) {
  struct stat st {};
  if (::stat(manifest_path.c_str(), &st) != 0) return std::vector<DecodeCacheManifestEntry>{};
  // A manifest grown past any this cache writes is damaged, as one that is not JSON is.
  auto bytes = read_bounded_file(manifest_path, kMaxManifestBytes);
  if (!bytes && bytes.error().kind == BoundedFileError::Kind::too_large) {
    return fail("Failed to parse cache manifest: " + bytes.error().text);
  }
  if (!bytes) return fail("Failed to read cache manifest: " + bytes.error().text);
  auto parsed = bounded_json::parse(*bytes, {kMaxManifestBytes, bounded_json::default_max_depth});
  if (!parsed) {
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
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return fail("Failed to inspect cache directory entry: " + os_error_text(errno));
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (manifest_inside && name == manifest_name) continue;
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

  std::erase_if(entries, [&](const DecodeCacheManifestEntry& e) {
    auto found = discovered.find(e.key);
    return found == discovered.end() || !found->second.has_raw || !found->second.has_json;
  });
  std::unordered_set<std::string> listed;
  for (const auto& e : entries) listed.insert(e.key);

  DecodeCachePaths paths{cache_dir, manifest_path};
  for (const auto& [key, found] : discovered) {
    if (!found.has_raw || !found.has_json) {
      auto r = remove_pair(
          paths, key, "Failed to remove partial cached pixel payload: ", "Failed to remove partial cached metadata: ");
      if (!r) return r;
      continue;
    }
    if (listed.count(key)) continue;
    auto [raw_path, json_path] = paths.entry_paths(key);
    std::string kind;
    std::optional<DecodedFrame> meta;
    bool unreadable = false;
    meta = read_entry_metadata(json_path, &unreadable);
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
      auto r = remove_pair(paths, key, "Failed to remove " + kind + " cached pixel payload: ",
                           "Failed to remove " + kind + " cached metadata: ");
      if (!r) return r;
      continue;
    }
    entries.push_back({key, meta->pixel_data_length, now_ms_unsigned()});
  }
  return {};
}

void apply_pending_cache_touches(std::vector<DecodeCacheManifestEntry>& entries) {
  std::map<std::string, std::uint64_t> taken;
  {
    auto& touches = pending_cache_touches();
    std::lock_guard lock(touches.mutex);
    taken.swap(touches.times);
  }
  for (auto& e : entries) {
    auto it = taken.find(e.key);
    if (it != taken.end()) e.last_accessed_ms = std::max(e.last_accessed_ms, it->second);
  }
}

void upsert_manifest_entry(std::vector<DecodeCacheManifestEntry>& entries, const std::string& key,
                           std::uint64_t byte_count) {
  std::erase_if(entries, [&](const DecodeCacheManifestEntry& e) { return e.key == key; });
  entries.push_back({key, byte_count, now_ms_unsigned()});
}

Result<void> enforce_cache_limits(const std::filesystem::path& cache_dir,
                                  std::vector<DecodeCacheManifestEntry>& entries, const CacheLimits& limits) {
  if (entries.size() >= 2) std::stable_sort(entries.begin(), entries.end(), entry_less);
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.pixel_data_length;
  DecodeCachePaths paths{cache_dir, {}};
  std::size_t evicted = 0;
  while ((entries.size() > limits.max_entries || total > limits.max_bytes) && !entries.empty() &&
         evicted < limits.max_evictions_per_write) {
    DecodeCacheManifestEntry oldest = entries.front();
    entries.erase(entries.begin());
    total = oldest.pixel_data_length > total ? 0 : total - oldest.pixel_data_length;
    ++evicted;
    auto r =
        remove_pair(paths, oldest.key, "Failed to evict cached pixel payload: ", "Failed to evict cached metadata: ");
    if (!r) return r;
  }
  return {};
}

Result<void> save_cache_manifest(const std::filesystem::path& manifest_path,
                                 const std::vector<DecodeCacheManifestEntry>& entries) {
  // Written by hand: the manifest is a flat list and may hold a thousand entries.
  // (Keys are digests, so they need no escaping.)
  std::string text = "{\"entries\":[";
  text.reserve(32 + entries.size() * 136);
  char number[24];
  auto append_number = [&](std::uint64_t value) {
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
  auto r = write_atomic_file(
      manifest_path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!r) return fail("Failed to write cache manifest: " + r.error());
  return {};
}

Result<void> write_atomic_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  // Cache entries are not flushed to disk: a torn "<key>.raw" after a crash has the wrong length
  // and is refused by the lookup and removed by the next reconcile.
  return write_file_atomic(target, bytes, false);
}

Result<void> write_cached_frame(const DecodeCachePaths& paths, const std::string& key, const DecodedFrame& frame,
                                const CacheLimits& limits) {
  if (!is_cache_key(key)) return fail("Failed to write cached pixels: the key is not a digest");
  std::error_code ec;
  std::filesystem::create_directories(paths.cache_dir, ec);
  if (ec) return fail("Failed to create cache directory: " + os_error_text(ec));
  // The mirror stands for the manifest only while the file is the one this process saved last, and
  // for the folder's listing only while no one else has touched the folder since this process's
  // last write. It is dropped first, so that a write that fails part way starts afresh next time.
  auto& mirror = cache_mirror(paths.cache_dir);
  bool same_cache = mirror.valid && mirror.manifest_path == paths.manifest_path && mirror.cache_dir == paths.cache_dir;
  Result<std::vector<DecodeCacheManifestEntry>> entries = std::vector<DecodeCacheManifestEntry>{};
  auto on_disk = identity_of_path(paths.manifest_path);
  bool manifest_known = same_cache && on_disk && *on_disk == mirror.identity;
  bool folder_known =
      manifest_known && mirror.watch.quiet() && mirror.writes_since_listing < kWritesBetweenFullListings;
  if (manifest_known) {
    entries = std::move(mirror.entries);
  } else {
    entries = load_cache_manifest(paths.manifest_path);
  }
  std::size_t writes_since_listing = folder_known ? mirror.writes_since_listing + 1 : 0;
  mirror.valid = false;
  mirror.entries.clear();
  if (!entries) return fail(entries.error());
  if (!folder_known) {
    // Watched before the listing, so that nothing changed after the listing goes unseen.
    if (mirror.watch.watch(paths.cache_dir)) (void)mirror.watch.quiet();
    if (auto r = reconcile_cache_directory(paths.cache_dir, paths.manifest_path, *entries); !r) return r;
  }
  auto [raw_path, json_path] = paths.entry_paths(key);
  if (auto r = write_atomic_file(raw_path, frame.pixels); !r)
    return fail("Failed to write cached pixels: " + r.error());
  std::string meta;
  try {
    meta = cache_metadata_json(frame).dump();
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize cached metadata: ") + e.what());
  }
  if (auto r = write_atomic_file(
          json_path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(meta.data()), meta.size()));
      !r) {
    return fail("Failed to write cached metadata: " + r.error());
  }
  apply_pending_cache_touches(*entries);
  upsert_manifest_entry(*entries, key, frame.pixel_data_length);
  if (auto r = enforce_cache_limits(paths.cache_dir, *entries, limits); !r) return r;
  if (auto r = save_cache_manifest(paths.manifest_path, *entries); !r) return r;
  auto saved = identity_of_path(paths.manifest_path);
  // This write's own events are read away; a watch that broke meanwhile leaves the mirror unused.
  if (saved && mirror.watch.watch(paths.cache_dir)) {
    (void)mirror.watch.quiet();
    mirror.valid = true;
    mirror.manifest_path = paths.manifest_path;
    mirror.cache_dir = paths.cache_dir;
    mirror.identity = *saved;
    mirror.entries = std::move(*entries);
    mirror.writes_since_listing = writes_since_listing;
  }
  return {};
}

}  // namespace decode
