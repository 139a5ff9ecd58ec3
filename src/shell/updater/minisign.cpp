/*
 * Reads minisign public keys and signatures and checks a signature over a byte buffer with
 * libsodium. A key or signature may be given as the file text or as base64 of it: file_text
 * accepts both, split_lines cuts the text into lines, and base64_decode turns each key or
 * signature line into bytes. verify accepts only prehashed "ED" signatures. It checks the key id,
 * verifies the Ed25519 signature over the data's BLAKE2b digest, then the second signature over
 * the first one plus the trusted comment, and returns that comment. trusted_comment_field then
 * pulls a name:value field out of it.
 */
#include "shell/updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace updater::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The function-local static runs sodium_init once and keeps the outcome, so a failed start is
// reported on every later call and not retried.
bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == '\r' || s.front() == '\n' || s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  return s;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Room for the decoded bytes: each 4 characters give at most 3 bytes, plus 3 for a final partial
  // group; e.g. 60 characters leave room for 48 bytes.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // CR and LF are skipped inside the text, and end must reach the last character, so text that
  // decodes only in part is refused.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("not valid base64");
  }
  out.resize(len);
  return out;
}

// Splits on LF, strips one CR per line and drops trailing blank lines, so newlines at the end of a
// file add no lines; blank lines in the middle are kept and counted.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

// The text of a minisign file given either as itself or as base64 of itself.
Result<std::string> file_text(std::string_view given) {
  auto text = trim(given);
  // Text that starts with the untrusted-comment line is taken as the file; anything else is tried
  // as base64, and the decoded text must itself start with that line.
  if (text.rfind(kUntrusted, 0) == 0) return std::string(text);
  auto decoded = base64_decode(text);
  if (!decoded) return fail(decoded.error());
  std::string s(decoded->begin(), decoded->end());
  if (s.rfind(kUntrusted, 0) != 0) return fail("it does not start with \"untrusted comment:\"");
  return s;
}

}  // namespace

// Prints the eight id bytes from last to first as 16 upper-case hex digits; e.g. bytes 01 02 … 08
// print as 0807060504030201.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string s;
  // minisign stores the id little-endian and prints it as one 64-bit number.
  for (std::size_t i = key_id.size(); i-- > 0;) {
    s += hex[key_id[i] >> 4];
    s += hex[key_id[i] & 15];
  }
  return s;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  const std::string prefix = "the updater's public key is missing or malformed, so no update can be installed: ";
  auto given = trim(text);
  if (given.empty()) return fail(prefix + "it is empty");
  if (!ensure_sodium()) return fail(prefix + "the signature library could not be initialised");

  std::string key_line;
  // The file form must have exactly the comment line and the key line; text that is not a file is
  // taken as the bare base64 key line.
  if (auto file = file_text(given)) {
    auto lines = split_lines(*file);
    if (lines.size() != 2) return fail(prefix + "a public-key file has two lines");
    key_line = std::string(trim(lines[1]));
  } else {
    key_line = std::string(given);
  }
  auto raw = base64_decode(key_line);
  if (!raw) return fail(prefix + "the key line is " + raw.error());
  // 42 bytes: the algorithm bytes "Ed", the 8-byte key id at offset 2 and the 32-byte Ed25519 key
  // at offset 10.
  if (raw->size() != 42) return fail(prefix + "the key has " + std::to_string(raw->size()) + " bytes, not 42");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail(prefix + "it is not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
  return key;
}

Result<VerifiedSignature> verify(const PublicKey& key, std::span<const std::uint8_t> data, std::string_view signature) {
  const std::string prefix = "the update's signature does not verify: ";
  if (!ensure_sodium()) return fail(prefix + "the signature library could not be initialised");
  auto file = file_text(signature);
  if (!file) return fail(prefix + "the signature is not a minisign signature (" + file.error() + ")");
  auto lines = split_lines(*file);
  // Exactly four lines: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() != 4)
    return fail(prefix + "a signature file has four lines, this one " + std::to_string(lines.size()));
  if (lines[2].rfind(kTrusted, 0) != 0) return fail(prefix + "the third line is not a trusted comment");

  auto sig = base64_decode(trim(lines[1]));
  // 74 bytes: two algorithm bytes, the 8-byte key id at offset 2 and the 64-byte signature at
  // offset 10.
  if (!sig || sig->size() != 74) return fail(prefix + "the signature line is malformed");
  // Only the prehashed algorithm. The trusted-comment signature does not cover the two algorithm
  // bytes, so if "Ed" were also accepted, anyone could relabel a genuine "ED" signature as "Ed" and
  // it would verify over the file's 64-byte BLAKE2b digest taken as a file of its own.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    return fail(prefix +
                "it is a legacy signature over the file itself; updates are signed over the file's "
                "BLAKE2b digest (minisign's default)");
  }
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D') return fail(prefix + "unknown signature algorithm");

  std::array<std::uint8_t, 8> key_id{};
  std::memcpy(key_id.data(), sig->data() + 2, key_id.size());
  // A different key id is reported with both ids before any signature check, which tells a wrong
  // key apart from a bad signature.
  if (key_id != key.key_id) {
    return fail(prefix + "it was made with key " + key_id_text(key_id) + ", not with the updater's key " +
                key_id_text(key.key_id));
  }
  const std::uint8_t* file_sig = sig->data() + 10;

  // crypto_generichash is BLAKE2b, taken at its largest size of 64 bytes, the digest that "ED"
  // signatures cover.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  if (crypto_sign_verify_detached(file_sig, digest.data(), digest.size(), key.key.data()) != 0)
    return fail(prefix + "the file was not signed with the updater's key or was changed");

  // The comment is everything after "trusted comment: ", left untrimmed, because its exact bytes
  // are what the global signature covers.
  std::string_view comment = lines[2].substr(kTrusted.size());
  auto global_sig = base64_decode(trim(lines[3]));
  if (!global_sig || global_sig->size() != crypto_sign_BYTES)
    return fail(prefix + "the trusted-comment signature is malformed");
  // The global signature covers the 64 file-signature bytes followed by the comment, so changing
  // either one makes this check fail.
  std::vector<std::uint8_t> signed_part(file_sig, file_sig + crypto_sign_BYTES);
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global_sig->data(), signed_part.data(), signed_part.size(), key.key.data()) != 0) {
    return fail(prefix + "the trusted comment was changed");
  }
  return VerifiedSignature{std::string(comment)};
}

// Fields are split on single spaces or tabs, and the first field made of name followed by ':'
// wins; its value may be empty ("version:" gives ""). E.g. with name "version",
// "timestamp:1765000000 file:x version:1.2.0" yields "1.2.0", while "versions:1" does not match.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name) {
  std::size_t at = 0;
  while (at < comment.size()) {
    auto end = comment.find_first_of("\t ", at);
    if (end == std::string_view::npos) end = comment.size();
    auto field = comment.substr(at, end - at);
    if (field.size() > name.size() && field.substr(0, name.size()) == name && field[name.size()] == ':') {
      return std::string(field.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace updater::minisign
