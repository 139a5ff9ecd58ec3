#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

// Verification of minisign signatures: Ed25519 over a BLAKE2b-512 digest of the file (algorithm
// "ED"), with the signer's 8-byte key id and a second signature over the trusted comment, so that
// neither the comment nor the signature can be swapped for another file's. The older "Ed" form,
// signed over the file itself, is refused: see verify(). Pure; any thread.
namespace updater::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Accepts the two-line public-key file, the base64 form of that file (as the application context
// carries it) or the bare key line. An empty or malformed key is an error: with it nothing can be
// verified, so no update can be installed.
Result<PublicKey> parse_public_key(std::string_view text);

// The key id as minisign prints it (16 upper-case hex digits).
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

struct VerifiedSignature {
  std::string trusted_comment;
};

// Checks `signature` (the four-line signature file, or its base64 form as the release manifest
// carries it) over `data` against `key`. Succeeds only when the algorithm is "ED", the key ids
// agree, the file signature verifies and the trusted-comment signature verifies.
Result<VerifiedSignature> verify(const PublicKey& key, std::span<const std::uint8_t> data, std::string_view signature);

// The value of the field "<name>:" of a trusted comment, whose fields are separated by tabs or
// spaces ("timestamp:1765000000\tfile:quillora\tversion:1.2.0"); none when the comment has no
// such field.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name);

}  // namespace updater::minisign
