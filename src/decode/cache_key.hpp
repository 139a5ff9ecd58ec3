#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "decode/file_identity.hpp"

// The decode cache's keys: the digest of what identifies one frame of one version of a file. Any
// thread.
namespace decode {

// True for exactly 64 lowercase hexadecimal digits: the only names the cache builds paths from.
bool is_cache_key(std::string_view text);

// The five fields joined by "|": canonical path, SOP Instance UID, frame index, Transfer Syntax
// UID, modification time in ms. Absent UIDs are given as empty texts.
std::string cache_key_text(const std::filesystem::path& canonical, const std::string& sop_instance_uid,
                           std::uint32_t frame_index, const std::string& transfer_syntax_uid, std::int64_t modified_ms);
std::string sha256_hex(std::string_view data);

// The key of a frame of the file at `canonical`, from the identity the file had when it was opened
// and the two UIDs read from it, with the modification time taken from the file's status now. A
// file whose identity differs from the one taken at its open changed while it was read: no key.
// The error is the reason written after "Skipping decode cache key generation: ".
Result<std::string> compute_cache_key(const FileIdentity& identity_at_open, const std::string& sop_instance_uid,
                                      const std::string& transfer_syntax_uid, const std::filesystem::path& canonical,
                                      std::uint32_t frame_index);

}  // namespace decode
