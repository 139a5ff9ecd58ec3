/*
 * Locates the decode cache, looks entries up and writes them. Lookups take the process-wide I/O
 * lock, and each hit records a touch in memory that the next write folds into the manifest.
 * lookup_remembered_reply skips parsing the source: it keys on the file's identity, first reuses
 * remembered attributes and reads only the samples, and otherwise reads the whole entry and
 * remembers its attributes for next time. write_cached_frame must run begin_manifest_write, then
 * the entry and manifest steps, then end_manifest_write; any failure returns before the end, so
 * the mirror stays dropped.
 */
#include "decode/decode_cache.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <memory>
#include <system_error>
#include <utility>

#include "common/os_error.hpp"
#include "decode/cache_key.hpp"
#include "decode/cache_key_index.hpp"
#include "decode/cache_manifest_mirror.hpp"
#include "decode/file_identity.hpp"

namespace decode {

Result<DecodeCachePaths, DecodeError> resolve_cache_paths(const AppHandle& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) {
    return fail(DecodeError{"cache-write", "Failed to resolve the desktop app data directory: " + data_dir.error()});
  }
  DecodeCachePaths paths{*data_dir / "decode-cache", *data_dir / "decode-cache" / "manifest.json"};
  // One look when the folder is there already, as it is on every decode but the first.
  struct stat st {};
  // A single stat is enough when the folder already exists.
  if (::stat(paths.cache_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return paths;
  std::error_code ec;
  std::filesystem::create_directories(paths.cache_dir, ec);
  if (ec || !std::filesystem::is_directory(paths.cache_dir)) {
    // create_directories can report no error while the path is still not a folder; not_a_directory
    // gives the message a reason.
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return fail(DecodeError{"cache-write", fmt::format("Failed to create decode cache directory {}: {}",
                                                       paths.cache_dir.string(), os_error_text(ec))});
  }
  return paths;
}

std::mutex& decode_cache_io_lock() {
  // A function-local static, constructed once on first use even when threads race to it.
  static std::mutex lock;
  return lock;
}

std::optional<DecodedFrame> lookup_cached_frame(const DecodeCachePaths& paths, const std::string& key) {
  // A key that is not a digest is turned away before any file path is built from it.
  if (!is_cache_key(key)) return std::nullopt;
  std::lock_guard io(decode_cache_io_lock());
  std::vector<std::uint8_t> bytes;
  FileIdentity raw_identity;
  // A null head means the bytes receive only the samples.
  auto frame = read_entry(paths, key, nullptr, bytes, raw_identity);
  if (!frame) return std::nullopt;
  // Kept in memory only; write_cached_frame applies it to the manifest on the next write.
  record_cache_touch(key, cache_now_ms());
  frame->pixels = std::move(bytes);
  return frame;
}

std::optional<CachedReply> lookup_remembered_reply(const DecodeCachePaths& paths,
                                                   const std::filesystem::path& canonical, std::uint32_t frame_index,
                                                   const ReplyHead& head) {
  // Taken before the lock; a changed source gives a new identity, and the remembered key is then
  // missed.
  auto identity = identity_of_path(canonical);
  if (!identity) return std::nullopt;
  auto seen = remembered_cache_key(canonical, frame_index, *identity);
  if (!seen) return std::nullopt;
  std::lock_guard io(decode_cache_io_lock());
  CachedReply reply;
  if (seen->entry) {
    const DecodedFrame& attributes = *seen->entry->attributes;
    // A null head stands for an empty prefix, which lookup_remembered_frame relies on to get bare
    // samples.
    std::optional<std::string> prefix = head ? head(attributes) : std::string();
    if (prefix) {
      reply.bytes.reserve(prefix->size() + attributes.pixel_data_length);
      reply.bytes.assign(prefix->begin(), prefix->end());
      // The samples are checked against the raw identity remembered with the attributes and
      // appended after the prefix; a samples file that has changed fails here.
      if (read_entry_samples(paths, seen->key, seen->entry->raw_identity, attributes.pixel_data_length, prefix->size(),
                             reply.bytes)) {
        record_cache_touch(seen->key, cache_now_ms());
        reply.frame = attributes;
        return reply;
      }
      // Partial bytes are dropped before the full read refills them.
      reply.bytes.clear();
    }
  }
  FileIdentity raw_identity;
  auto frame = read_entry(paths, seen->key, head, reply.bytes, raw_identity);
  if (!frame) {
    // An entry that is missing or unreadable is forgotten, so later lookups stop going to it.
    forget_cache_key(canonical, frame_index);
    return std::nullopt;
  }
  record_cache_touch(seen->key, cache_now_ms());
  // The attributes and raw identity are stored so that the next hit takes the samples-only road.
  remember_cache_entry(canonical, frame_index, *seen,
                       RememberedEntry{raw_identity, std::make_shared<const DecodedFrame>(*frame)});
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

Result<void> write_cached_frame(const DecodeCachePaths& paths, const std::string& key, const DecodedFrame& frame,
                                const CacheLimits& limits) {
  // The errors are plain text, since a failed cache write never fails the decode.
  if (!is_cache_key(key)) return fail("Failed to write cached pixels: the key is not a digest");
  std::error_code ec;
  std::filesystem::create_directories(paths.cache_dir, ec);
  if (ec) return fail("Failed to create cache directory: " + os_error_text(ec));
  auto entries = begin_manifest_write(paths);
  if (!entries) return fail(entries.error());
  if (auto r = write_entry(paths, key, frame); !r) return r;
  // Touches recorded by lookups since the last write are folded in before the limits are enforced.
  apply_pending_cache_touches(*entries);
  upsert_manifest_entry(*entries, key, frame.pixel_data_length);
  if (auto r = enforce_cache_limits(paths.cache_dir, *entries, limits); !r) return r;
  if (auto r = save_cache_manifest(paths.manifest_path, *entries); !r) return r;
  // Reached only after a successful save, so the mirror matches the manifest now on disk.
  end_manifest_write(paths, std::move(*entries));
  return {};
}

}  // namespace decode
