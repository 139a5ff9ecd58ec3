#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "decode/decoded_frame.hpp"
#include "decode/file_identity.hpp"

// The in-memory index from a file's identity to the key of one of its frames, so that a hit on an
// unchanged file needs neither its parse nor its digest. It only ever names a key the parse made:
// remember_cache_key is called after every miss and every hit that went through the parse. Any
// thread (the index has its own lock).
namespace decode {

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

void remember_cache_key(const std::filesystem::path& canonical, std::uint32_t frame_index, const FileIdentity& identity,
                        const std::string& key);

// The remembered key of that frame (with its entry, once kept) when the file still has the identity
// it had then; a changed file forgets its key and answers nothing.
std::optional<RememberedKey> remembered_cache_key(const std::filesystem::path& canonical, std::uint32_t frame_index,
                                                  const FileIdentity& identity);

// Keeps the attributes of the frame's entry, when the index still names `seen`'s key for `seen`'s
// identity (another thread may have remembered a newer one meanwhile).
void remember_cache_entry(const std::filesystem::path& canonical, std::uint32_t frame_index, const RememberedKey& seen,
                          RememberedEntry entry);

void forget_cache_key(const std::filesystem::path& canonical, std::uint32_t frame_index);

}  // namespace decode
