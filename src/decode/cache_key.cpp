/*
 * Builds a frame's cache key. compute_cache_key first checks that the file still has the identity
 * it had at its open and turns its modification time into whole milliseconds. It then joins the
 * five fields with cache_key_text and hashes that text with sha256_hex, which gives the 64
 * lowercase hexadecimal digits that is_cache_key accepts.
 */
#include "decode/cache_key.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/os_error.hpp"

namespace decode {

bool is_cache_key(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string cache_key_text(const std::filesystem::path& canonical, const std::string& sop_instance_uid,
                           std::uint32_t frame_index, const std::string& transfer_syntax_uid,
                           std::int64_t modified_ms) {
  std::string text = canonical.native();
  text += '|';
  // An empty UID is written as a fixed placeholder word, so no field of the joined text is ever
  // empty.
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
  // Each byte becomes two digits, high nibble first: 0x3f gives "3f", so a 32-byte SHA-256 digest
  // gives the 64 characters is_cache_key expects.
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

Result<std::string> compute_cache_key(const FileIdentity& identity_at_open, const std::string& sop_instance_uid,
                                      const std::string& transfer_syntax_uid, const std::filesystem::path& canonical,
                                      std::uint32_t frame_index) {
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return fail("Failed to read file metadata: " + os_error_text(errno));
  // A negative seconds value would give a negative millisecond count, so such a file gets no key.
  if (st.st_mtim.tv_sec < 0) {
    return fail(fmt::format("Invalid file modification time: {} s before the Unix epoch", -st.st_mtim.tv_sec));
  }
  // Pixels read from a file that was replaced or rewritten during the parse must not be filed
  // under the key of whatever the path holds now.
  if (!(identity_of_stat(st) == identity_at_open)) return fail("the file changed while it was read");
  // Nanoseconds are cut down to whole milliseconds: 5 s and 999999999 ns give 5999 ms.
  std::int64_t modified_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return sha256_hex(cache_key_text(canonical, sop_instance_uid, frame_index, transfer_syntax_uid, modified_ms));
}

}  // namespace decode
