#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <string>
#include <vector>

// Finishing a custom-scheme request with a status, headers and a body. Main thread only.
namespace scheme_reply {

void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type,
            const std::map<std::string, std::string>& headers, std::vector<std::uint8_t> body);

void finish_text(WebKitURISchemeRequest* request, int status, const std::string& text,
                 const std::map<std::string, std::string>& headers = {});

// The request's headers, names lower-cased.
std::map<std::string, std::string> request_headers(WebKitURISchemeRequest* request);

// Reads the request body up to `limit` bytes; false when it is larger or cannot be read.
bool read_body(WebKitURISchemeRequest* request, std::size_t limit, std::vector<std::uint8_t>& out);

}  // namespace scheme_reply
