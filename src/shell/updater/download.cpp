/*
 * Downloads an https address into memory through libcurl, within bounds on size, time and
 * protocol, for the two public fetch entry points. fetch checks the scheme, sets up one easy
 * handle per call and gives on_data a Transfer to fill. on_data reports the announced length once,
 * appends each chunk, and stops the transfer by returning 0 once the body would pass max_bytes.
 * After the transfer, fetch reports a body that is too large, from either check, as one message,
 * reports other failures with libcurl's error text, and otherwise returns the collected bytes.
 */
#include "shell/updater/download.hpp"

#include <curl/curl.h>

#include <mutex>

namespace updater {

namespace {

// State shared by fetch and the write callback for one transfer: the body, its bound, whether the
// bound was hit (so fetch can tell a size refusal from other aborts) and whether the first chunk
// has been seen.
struct Transfer {
  std::vector<std::uint8_t> body;
  std::uint64_t max_bytes = 0;
  bool too_large = false;
  bool started = false;
  CURL* handle = nullptr;
  const FetchProgress* progress = nullptr;
};

// libcurl's write callback: size*count bytes arrive per call, and any return value other than n
// makes libcurl end the transfer with an error.
size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Only on the first chunk: an announced Content-Length over the bound is refused before any byte
  // is kept, and progress->started runs before the first chunk callback.
  if (!t->started) {
    t->started = true;
    curl_off_t length = -1;
    // A failed query counts as no announced length (-1), which reaches started as an empty
    // optional.
    if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
    if (length >= 0 && static_cast<std::uint64_t>(length) > t->max_bytes) {
      t->too_large = true;
      return 0;
    }
    if (t->progress && t->progress->started) {
      t->progress->started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                       : std::nullopt);
    }
  }
  // The bytes actually received are checked too, because a server may send no length or more than
  // it announced; e.g. with max_bytes 1048576, 1048000 bytes kept and a 1024-byte chunk arriving,
  // 1049024 is over and the chunk is refused.
  if (t->body.size() + n > t->max_bytes) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.insert(t->body.end(), data, data + n);
  if (t->progress && t->progress->chunk) t->progress->chunk(n);
  return n;
}

// call_once runs curl_global_init once per process, however many threads fetch at the same time.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_https(const std::string& url) {
  if (url.size() < 8) return false;
  std::string scheme = url.substr(0, 8);
  for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme == "https://";
}

Result<std::vector<std::uint8_t>> fetch(const std::filesystem::path* ca_file, const std::string& url,
                                        const FetchLimits& limits, const FetchProgress& progress) {
  if (!is_https(url)) return fail("refused to download " + url + ": only https:// addresses are allowed");
  ensure_curl();
  CURL* curl = curl_easy_init();
  if (!curl) return fail("could not start a download");
  Transfer t;
  t.max_bytes = limits.max_bytes;
  t.handle = curl;
  t.progress = &progress;
  // libcurl writes its own message here on failure; it is zero-filled, so an empty first byte
  // means no message was written.
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Limiting both the first request and every redirect to https keeps a redirect from leading to
  // plain http.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Only the test entry point passes a file; it replaces the default CA set, and CAPATH is cleared
  // so that no system directory is consulted alongside it.
  if (ca_file) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file->c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  // With signals off, libcurl's timeouts do not rely on process-wide signals, which matters
  // because fetch runs on a worker thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // HTTP statuses of 400 and above become errors instead of an error page returned as the body.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_s);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, limits.total_timeout_s);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.low_speed_time_s);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "quillora-updater");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);

  CURLcode rc = curl_easy_perform(curl);
  // The handle is freed before the result is examined; only t and error, which outlive it, are
  // read afterwards.
  curl_easy_cleanup(curl);
  // too_large is tested first because on_data's zero return reaches libcurl only as a generic
  // write error.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail("download of " + url + " failed: larger than " + std::to_string(limits.max_bytes) + " bytes");
  }
  if (rc != CURLE_OK) {
    std::string detail = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    return fail("download of " + url + " failed: " + detail);
  }
  return std::move(t.body);
}

}  // namespace

Result<std::vector<std::uint8_t>> https_get(const std::string& url, const FetchLimits& limits,
                                            const FetchProgress& progress) {
  return fetch(nullptr, url, limits, progress);
}

Result<std::vector<std::uint8_t>> https_get_trusting_for_tests(const std::filesystem::path& ca_file,
                                                               const std::string& url, const FetchLimits& limits,
                                                               const FetchProgress& progress) {
  return fetch(&ca_file, url, limits, progress);
}

}  // namespace updater
