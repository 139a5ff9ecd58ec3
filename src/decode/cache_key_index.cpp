/*
 * Keeps one process-wide map, guarded by its own mutex, from a canonical path and frame index to
 * the key last made for that frame. Each slot also holds the file identity at that time and, once
 * attached, the entry's attributes. A lookup whose identity no longer matches erases its slot.
 * remember_cache_entry attaches attributes only while the slot still holds the key and identity
 * they were read with.
 */
#include "decode/cache_key_index.hpp"

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "decode/cache_key.hpp"

namespace decode {

namespace {

// The remembered key of each (canonical path, frame), with the identity the file had when the
// parse made that key. Bounded: past the bound it starts again empty, which only costs the next
// hit of each file one parse.
constexpr std::size_t kMaxRememberedKeys = 8192;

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
  // A NUL byte cannot appear in a path, so the split between path and frame number in a slot is
  // never ambiguous.
  slot += '\0';
  slot += std::to_string(frame_index);
  return slot;
}

}  // namespace

void remember_cache_key(const std::filesystem::path& canonical, std::uint32_t frame_index, const FileIdentity& identity,
                        const std::string& key) {
  // Only well-formed digests are stored, so any key read back is safe to build entry paths from.
  if (!is_cache_key(key)) return;
  auto& index = key_index();
  std::string slot = index_slot(canonical, frame_index);
  std::lock_guard lock(index.mutex);
  // The map is cleared only when a new slot would pass the bound; overwriting an existing slot
  // never clears it.
  if (index.keys.size() >= kMaxRememberedKeys && index.keys.find(slot) == index.keys.end()) index.keys.clear();
  // A fresh remember drops any attached entry, because those attributes may belong to an earlier
  // key.
  index.keys[std::move(slot)] = RememberedKey{identity, key, std::nullopt};
}

std::optional<RememberedKey> remembered_cache_key(const std::filesystem::path& canonical, std::uint32_t frame_index,
                                                  const FileIdentity& identity) {
  std::string slot = index_slot(canonical, frame_index);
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

void remember_cache_entry(const std::filesystem::path& canonical, std::uint32_t frame_index, const RememberedKey& seen,
                          RememberedEntry entry) {
  std::string slot = index_slot(canonical, frame_index);
  auto& index = key_index();
  std::lock_guard lock(index.mutex);
  auto it = index.keys.find(slot);
  if (it == index.keys.end() || it->second.key != seen.key || !(it->second.identity == seen.identity)) return;
  it->second.entry = std::move(entry);
}

void forget_cache_key(const std::filesystem::path& canonical, std::uint32_t frame_index) {
  auto& index = key_index();
  std::lock_guard lock(index.mutex);
  index.keys.erase(index_slot(canonical, frame_index));
}

}  // namespace decode
