/*
 * Builds a page's content security policy text and the random and hashed values that go into it,
 * each as base64 or hex text.
 */
#include "shell/core/csp.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace csp {

namespace {
std::string base64(const unsigned char* data, std::size_t size) {
  // EVP_EncodeBlock writes four characters for every three bytes, padding included, plus a NUL
  // that the resize cuts off: a 32-byte digest gives 44 characters, and 16 nonce bytes give 24.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}
}  // namespace

std::string script_hash_source(const std::string& script) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(script.data(), script.size(), md, &len, EVP_sha256(), nullptr);
  return "'sha256-" + base64(md, len) + "'";
}

std::string make_nonce() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  return base64(bytes, sizeof bytes);
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    // High nibble first: byte 0xa3 gives "a3".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string build_policy(const AppContext& ctx, const std::vector<std::string>& shell_script_hashes,
                         const std::vector<std::string>& page_hashes, const std::string& nonce) {
  std::string out;
  for (const auto& [directive, sources] : ctx.csp) {
    if (!out.empty()) out += "; ";
    out += directive;
    for (const auto& s : sources) out += " " + s;
    // Hashes and the nonce follow only a directive named exactly script-src, so with
    // ("default-src", ['self']) and ("script-src", ['self']) the text is "default-src 'self';
    // script-src 'self' H 'nonce-N'".
    if (directive == "script-src") {
      for (const auto& h : shell_script_hashes) out += " " + h;
      for (const auto& h : page_hashes) out += " " + h;
      out += " 'nonce-" + nonce + "'";
    }
  }
  return out;
}

}  // namespace csp
