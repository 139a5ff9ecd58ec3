#pragma once

// Shared-memory buffers for the program's large replies to the page, used again from reply to
// reply. A fresh memfd per reply costs the kernel a fresh set of pages to allocate and clear, which
// for a slice or a sample file costs several times the copy itself; a buffer of the pool has its
// pages already.
//
// A pooled buffer is lent to the web process with one reply and written again only after the web
// process has said it is done with it (it copies the bytes out into memory its script engine owns,
// so the page never holds a view over a buffer that is written again). Its size is sealed, so the
// other side cannot make it shrink under a reader, nor under the program's own mapping of it, which
// the program copies replies into (a file that shrank under a mapping would fault the program when
// it wrote there; whatever else the web process does to the file changes only what it reads). When
// every buffer is lent and the pool is at its bound, the caller falls back to a single-use sealed
// memfd.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace reuse {

class ReplyPool {
 public:
  // A buffer holding a reply: `fd` is a descriptor of its own that the caller passes on (and closes
  // if it cannot), `id` names the buffer in the web process's release.
  struct Lease {
    int fd = -1;
    std::uint64_t id = 0;
  };

  // Replies larger than `largest` are not pooled; the pool's buffers together stay within `bound`
  // bytes and `most` buffers (each is a descriptor the program holds).
  ReplyPool(std::size_t largest, std::size_t bound, std::size_t most = 32)
      : largest_(largest), bound_(bound), most_(most) {}
  ~ReplyPool();
  ReplyPool(const ReplyPool&) = delete;
  ReplyPool& operator=(const ReplyPool&) = delete;

  // A free buffer (made if need be) holding `size` bytes from `data`; fd -1 when the reply is too
  // large for the pool, the pool is all lent, or the bytes could not be written. Any thread.
  Lease fill(const void* data, std::size_t size);
  // The web process is done with the buffer; an id not lent (or not known) is ignored.
  void release(std::uint64_t id);
  using Clock = std::chrono::steady_clock;
  // Lets go every buffer that is not lent and has not been filled or released for `idle` until
  // `now`: a pool kept at its bound after a series was viewed would hold tens of megabytes, in the
  // program and in the web process's mappings of it, for no reply. Answers the bytes let go. Any
  // thread.
  std::size_t trim_idle(Clock::time_point now, Clock::duration idle);

  // The web process went away: what it held is never released, so lent buffers leave the pool (a
  // reply being written into one still completes, into a buffer no one else gets).
  void forget_lent();

  // The buffers' total size, how many there are and how many are lent (for tests).
  std::size_t total_capacity() const;
  std::size_t buffer_count() const;
  std::size_t lent_count() const;

  // The capacity a buffer for `size` bytes gets: sizes near each other share buffers.
  static std::size_t capacity_for(std::size_t size);

 private:
  struct Buffer {
    int fd = -1;
    std::size_t capacity = 0;
    std::uint64_t id = 0;
    bool lent = false;
    // When it was last filled or released.
    Clock::time_point used{};
    // The program's mapping of the whole buffer (null if it could not be mapped: then it is written
    // with pwrite).
    std::uint8_t* map = nullptr;
    ~Buffer();
  };

  std::size_t largest_;
  std::size_t bound_;
  std::size_t most_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Buffer>> buffers_;
  std::uint64_t next_id_ = 1;
};

}  // namespace reuse
