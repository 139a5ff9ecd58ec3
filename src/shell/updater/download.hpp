#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace updater {

// Bounds of one download. A transfer that exceeds any of them fails and keeps nothing.
struct FetchLimits {
  std::uint64_t max_bytes = 1 << 20;
  long connect_timeout_s = 15;
  long total_timeout_s = 60;
  // Slower than this many bytes per second for `low_speed_time_s` seconds counts as stalled.
  long low_speed_bytes = 1024;
  long low_speed_time_s = 60;
};

// Progress of a transfer: once with the announced length (empty when the server sends none)
// before the first byte, then once per received chunk.
struct FetchProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> chunk;
};

using FetchFn = std::function<Result<std::vector<std::uint8_t>>(const std::string& url, const FetchLimits& limits,
                                                                const FetchProgress& progress)>;

// Fetches an https:// URL with libcurl. TLS is verified (peer and host name) against the system's
// certificate store; plain http, and any redirect to something other than https, is refused; the
// size and time limits hold. Blocking: call it on a worker thread.
Result<std::vector<std::uint8_t>> https_get(const std::string& url, const FetchLimits& limits,
                                            const FetchProgress& progress);

// The same, trusting only the certificate authorities in `ca_file`. For the tests' local server:
// the program itself only ever uses https_get.
Result<std::vector<std::uint8_t>> https_get_trusting_for_tests(const std::filesystem::path& ca_file,
                                                               const std::string& url, const FetchLimits& limits,
                                                               const FetchProgress& progress);

}  // namespace updater
