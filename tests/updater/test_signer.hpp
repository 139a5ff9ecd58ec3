#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

// A minisign signer for tests: a fresh Ed25519 key pair and signature files in minisign's format,
// made here with libsodium, so the verifier is checked against keys nobody else holds.
class TestSigner {
 public:
  TestSigner();

  // Base64 of the two-line public-key file, the form the application context carries.
  std::string public_key_base64() const;
  std::string public_key_file() const;

  // The four-line signature file. `prehashed` selects "ED" (BLAKE2b-512 digest) over "Ed".
  std::string sign_file(std::span<const std::uint8_t> data, bool prehashed = true,
                        const std::string& trusted_comment = "timestamp:1765000000\tfile:quillora") const;
  std::string sign_base64(std::span<const std::uint8_t> data, bool prehashed = true,
                          const std::string& trusted_comment = "timestamp:1765000000\tfile:quillora") const;

  std::array<std::uint8_t, 8> key_id{};

 private:
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

// A signature file whose algorithm bytes "ED" are changed to the legacy "Ed", all else kept. The
// trusted-comment signature does not cover those bytes, so this is what anyone can make from a
// genuine signature.
std::string relabel_as_legacy(const std::string& signature_file);
// The BLAKE2b-512 digest that an "ED" signature signs.
std::string blake2b_digest(std::span<const std::uint8_t> data);

std::string base64(std::span<const std::uint8_t> data);
std::string base64(const std::string& text);
std::span<const std::uint8_t> bytes_of(const std::string& text);
