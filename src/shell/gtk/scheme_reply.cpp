/*
 * Builds WebKit custom-scheme responses and reads custom-scheme requests. finish hands a body
 * vector to a GBytes that frees it, streams it into a response with a status, reason phrase,
 * content type and headers, and finishes the request; finish_text is its UTF-8 plain-text form.
 */
#include "shell/gtk/scheme_reply.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>

namespace scheme_reply {

namespace {
// Unlisted codes fall back by range: 401 gives "Error", and 502 gives "Internal Server Error".
const char* reason_for(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    default:
      return status >= 500 ? "Internal Server Error" : "Error";
  }
}
}  // namespace

void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type,
            const std::map<std::string, std::string>& headers, std::vector<std::uint8_t> body) {
  // The vector lives on the heap so its data stays valid for as long as the GBytes does; the free
  // function deletes it once the last reference to the bytes is gone.
  auto* owned = new std::vector<std::uint8_t>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason_for(status));
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  // Replacing after the loop leaves a single Content-Type, so content_type wins over any
  // Content-Type passed in headers.
  if (!content_type.empty()) soup_message_headers_replace(h, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's own references are dropped here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_text(WebKitURISchemeRequest* request, int status, const std::string& text,
                 const std::map<std::string, std::string>& headers) {
  finish(request, status, "text/plain; charset=utf-8", headers, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::map<std::string, std::string> request_headers(WebKitURISchemeRequest* request) {
  std::map<std::string, std::string> out;
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
  if (!h) return out;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, h);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    std::string key(name);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A name repeated in the request, in any case, keeps only its last value.
    out[key] = value;
  }
  return out;
}

bool read_body(WebKitURISchemeRequest* request, std::size_t limit, std::vector<std::uint8_t>& out) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  // A request without a body reads as an empty, successful one, and out is left as it was.
  if (!stream) return true;
  std::uint8_t chunk[65536];
  bool ok = true;
  for (;;) {
    GError* error = nullptr;
    gssize n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, &error);
    if (n < 0) {
      g_clear_error(&error);
      ok = false;
      break;
    }
    if (n == 0) break;
    // The limit counts what out already held before the call. With a limit of 100000, a second
    // 65536-byte chunk would bring the total to 131072 and fail. The bytes read up to then stay in
    // out.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      ok = false;
      break;
    }
    out.insert(out.end(), chunk, chunk + n);
  }
  g_object_unref(stream);
  return ok;
}

}  // namespace scheme_reply
