/*
 * Makes minisign-format public-key and signature files from a fresh libsodium Ed25519 key pair,
 * plus base64 helpers and tools for the relabelled-signature case. sign_file builds the signature
 * line and the trusted-comment signature; sign_base64 and public_key_base64 wrap the files in
 * base64, the form the manifest and updater config carry.
 */
#include "updater/test_signer.hpp"

#include <sodium.h>

#include <stdexcept>
#include <vector>

std::string base64(std::span<const std::uint8_t> data) {
  // The encoded length counts a terminating NUL, which the resize below drops.
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A view over the string's own storage, valid only while that string lives and is unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string base64(const std::string& text) { return base64(bytes_of(text)); }

TestSigner::TestSigner() {
  // sodium_init must succeed before any key or random bytes are made.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  // A random 8-byte key id, placed in both the key file and each signature line.
  randombytes_buf(key_id.data(), key_id.size());
}

std::string TestSigner::public_key_file() const {
  // Key line bytes: "Ed", the 8-byte key id, the 32-byte public key, 42 in all.
  std::vector<std::uint8_t> raw = {'E', 'd'};
  raw.insert(raw.end(), key_id.begin(), key_id.end());
  raw.insert(raw.end(), public_key_.begin(), public_key_.end());
  return "untrusted comment: minisign public key\n" + base64(raw) + "\n";
}

std::string TestSigner::public_key_base64() const { return base64(public_key_file()); }

std::string TestSigner::sign_file(std::span<const std::uint8_t> data, bool prehashed,
                                  const std::string& trusted_comment) const {
  std::array<std::uint8_t, 64> sig{};
  if (prehashed) {
    std::array<std::uint8_t, 64> digest{};
    // The prehashed form signs the 64-byte BLAKE2b digest of the data, not the data itself.
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), secret_key_.data());
  } else {
    crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), secret_key_.data());
  }
  // Signature line: 2 algorithm bytes, 8-byte key id and 64-byte signature, 74 bytes, which
  // relabel_as_legacy checks.
  std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
  line.insert(line.end(), key_id.begin(), key_id.end());
  line.insert(line.end(), sig.begin(), sig.end());

  // The global signature covers the file signature and the trusted comment only, so it does not
  // cover the algorithm bytes or the key id.
  std::vector<std::uint8_t> global(sig.begin(), sig.end());
  global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, 64> global_sig{};
  crypto_sign_detached(global_sig.data(), nullptr, global.data(), global.size(), secret_key_.data());

  return "untrusted comment: signature from minisign secret key\n" + base64(line) +
         "\ntrusted comment: " + trusted_comment + "\n" + base64(global_sig) + "\n";
}

std::string TestSigner::sign_base64(std::span<const std::uint8_t> data, bool prehashed,
                                    const std::string& trusted_comment) const {
  return base64(sign_file(data, prehashed, trusted_comment));
}

std::string relabel_as_legacy(const std::string& signature_file) {
  // The signature line is the second line, between the first and second newlines.
  auto start = signature_file.find('\n') + 1;
  auto end = signature_file.find('\n', start);
  std::string line = signature_file.substr(start, end - start);
  std::vector<std::uint8_t> raw(line.size());
  std::size_t len = 0;
  // Decodes into a buffer as long as the text, which is always enough, then accepts only a 74-byte
  // prehashed line.
  if (sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != 74 || raw[1] != 'D') {
    throw std::runtime_error("not a prehashed signature line");
  }
  raw.resize(len);
  raw[1] = 'd';
  // substr(end) keeps the newline after the line and the rest, so only the algorithm byte changes.
  return signature_file.substr(0, start) + base64(raw) + signature_file.substr(end);
}

std::string blake2b_digest(std::span<const std::uint8_t> data) {
  // 64 bytes with no key, the same digest sign_file signs in prehashed mode.
  std::string digest(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(), data.data(), data.size(), nullptr,
                     0);
  return digest;
}
