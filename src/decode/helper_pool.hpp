#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/decode_error.hpp"
#include "common/processors.hpp"
#include "common/result.hpp"
#include "decode/decoded_frame.hpp"
#include "decode/helper_protocol.hpp"
#include "decode/helper_sandbox.hpp"

// The backend's side of the decode helpers: a small pool of helper processes, one request at a
// time each. A helper that dies, or gives no answer by the request's deadline, is killed and
// reaped, fails only the request it was serving (stage "decode", or "decode-timeout" when the
// deadline stopped it), and its place is filled by a new helper at the next request. Used from
// the decode lane's workers.
namespace decode {

struct HelperSettings {
  // The executable started in helper mode: this program itself.
  std::filesystem::path executable = "/proc/self/exe";
  std::vector<std::string> extra_arguments;
  std::size_t size = 0;  // 0: default_helper_count() of this process
  helper::SandboxLimits limits = standard_limits();
  std::chrono::milliseconds start_timeout{20000};
  int codec_threads = 0;  // OpenJPEG threads per frame; 0: the program's own choice

  // 4 GiB of address space, a 256 MiB decode stack, 120 s of CPU per request.
  static helper::SandboxLimits standard_limits();
};

// The pool's size where none is set: one helper per processor the process may run on (its
// affinity and CPU quota, not the machine's count), within 2 to 8. Two at least, so that one
// request held to its deadline by a stuck helper does not stop every other decode.
std::size_t default_helper_count(const common::ProcessorLimits& limits);

class HelperPool {
 public:
  struct Helper;

  // One helper for one request; it returns to the pool (or, once stopped, leaves it) when the
  // lease ends. The deadline bounds every wait on the helper; at the deadline it is killed.
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    // Passes the open file and waits for the parse.
    Result<helper::OpenReply, DecodeError> open(int fd);
    // Decodes one frame of the open file; the samples come out of the helper's sealed memfd.
    Result<DecodedFrame, DecodeError> decode(std::uint32_t frame_index, const std::string& path_for_messages);
    // The helper forgets the open file (after a cache hit).
    void close_file();

    pid_t pid() const;

   private:
    friend class HelperPool;
    Lease(HelperPool* pool, std::shared_ptr<Helper> helper, std::chrono::steady_clock::time_point deadline,
          std::string limit_text);
    Result<helper::Received, DecodeError> exchange(const helper::Message& request, int fd);
    DecodeError stopped(const std::string& detail);

    HelperPool* pool_;
    std::shared_ptr<Helper> helper_;
    std::chrono::steady_clock::time_point deadline_;
    std::string limit_text_;
  };

  explicit HelperPool(HelperSettings settings = {});
  ~HelperPool();
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;

  // A free helper, started if the pool has room. Waits for one at most until `deadline`, then
  // fails with "decode-timeout"; a helper that cannot start is a "decode" error. `limit_text`
  // ("30s") names the request's time limit in messages.
  Result<Lease, DecodeError> acquire(std::chrono::steady_clock::time_point deadline, std::string limit_text);

  // Helpers alive now (idle or busy), and those of them waiting for a request.
  std::size_t live_count() const;
  std::size_t idle_count() const;
  std::size_t size() const { return size_; }

  // The pool of the real program. Its helpers end when the program does (their socket closes).
  static HelperPool& standard();

 private:
  Result<std::shared_ptr<Helper>, std::string> start_helper();
  void release(std::shared_ptr<Helper> helper);

  HelperSettings settings_;
  std::size_t size_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::shared_ptr<Helper>> idle_;
  std::size_t live_ = 0;
};

}  // namespace decode
