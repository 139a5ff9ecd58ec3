#pragma once

#include <string>
#include <vector>

#include "shell/core/app_context.hpp"

// The page's content security policy and the random values it is built from. Pure apart from the
// system's random generator; any thread.
namespace csp {

// "'sha256-<base64>'" of a script's text, as a policy source.
std::string script_hash_source(const std::string& script);

// A fresh random nonce (base64 of 16 random bytes).
std::string make_nonce();

// `bytes` random bytes from the system's secure generator, as lower-case hex.
std::string random_hex(std::size_t bytes);

// The policy text sent with an HTML page: the context's directives, with the shell's script hashes,
// the page's own hashes and the nonce added to script-src only (a nonce in style-src would switch
// off 'unsafe-inline', which the page's style attributes need).
std::string build_policy(const AppContext& ctx, const std::vector<std::string>& shell_script_hashes,
                         const std::vector<std::string>& page_hashes, const std::string& nonce);

}  // namespace csp
