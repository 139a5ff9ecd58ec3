#include "shell/reuse/reply_pool.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace reuse {

ReplyPool::Buffer::~Buffer() {
  if (map) munmap(map, capacity);
  if (fd >= 0) close(fd);
}

ReplyPool::~ReplyPool() = default;

std::size_t ReplyPool::capacity_for(std::size_t size) {
  // The next of 1, 1.25, 1.5, 1.75 times a power of two (at least 64 KiB): at most a quarter wasted.
  std::size_t step = 64u * 1024;
  while (step * 2 <= size) step *= 2;
  std::size_t quarter = step / 4;
  std::size_t capacity = step;
  while (capacity < size) capacity += quarter;
  return capacity;
}

namespace {

bool write_all_at(int fd, const void* data, std::size_t size) {
  // Only where the buffer could not be mapped.
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, p + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A pooled buffer is written again for later replies, so only its size is sealed.
constexpr int pool_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// A memfd of `capacity` bytes whose size can no longer change (nor its seals).
int make_pool_memfd(std::size_t capacity) {
  int fd = memfd_create("quillora-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(capacity)) != 0 || fcntl(fd, F_ADD_SEALS, pool_seals) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ReplyPool::Lease ReplyPool::fill(const void* data, std::size_t size) {
  if (size == 0 || size > largest_) return {};
  std::size_t capacity = capacity_for(size);
  std::shared_ptr<Buffer> chosen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The smallest free buffer that holds the reply.
    for (const auto& b : buffers_) {
      if (!b->lent && b->capacity >= size && (!chosen || b->capacity < chosen->capacity)) chosen = b;
    }
    if (!chosen) {
      std::size_t total = 0;
      for (const auto& b : buffers_) total += b->capacity;
      // Free buffers too small for this reply make room for one that fits.
      auto over = [&] { return total + capacity > bound_ || buffers_.size() + 1 > most_; };
      for (auto it = buffers_.begin(); over() && it != buffers_.end();) {
        if (!(*it)->lent) {
          total -= (*it)->capacity;
          it = buffers_.erase(it);
        } else {
          ++it;
        }
      }
      if (over()) return {};
      int fd = make_pool_memfd(capacity);
      if (fd < 0) return {};
      chosen = std::make_shared<Buffer>();
      chosen->fd = fd;
      chosen->capacity = capacity;
      // Kept mapped for its life: a copy into the mapping runs at memory speed, where a pwrite of
      // megabytes into the same pages took several times as long (it looks each page up anew).
      void* map = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      chosen->map = map == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(map);
      chosen->id = next_id_++;
      buffers_.push_back(chosen);
    }
    chosen->lent = true;
    chosen->used = Clock::now();
  }
  int fd = -1;
  bool written = true;
  if (chosen->map) {
    std::memcpy(chosen->map, data, size);
  } else {
    written = write_all_at(chosen->fd, data, size);
  }
  if (written) fd = fcntl(chosen->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    release(chosen->id);
    return {};
  }
  return Lease{fd, chosen->id};
}

void ReplyPool::release(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& b : buffers_) {
    if (b->id != id) continue;
    b->lent = false;
    b->used = Clock::now();
  }
}

std::size_t ReplyPool::trim_idle(Clock::time_point now, Clock::duration idle) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t freed = 0;
  buffers_.erase(std::remove_if(buffers_.begin(), buffers_.end(),
                                [&](const auto& b) {
                                  if (b->lent || now - b->used < idle) return false;
                                  freed += b->capacity;
                                  return true;
                                }),
                 buffers_.end());
  return freed;
}

void ReplyPool::forget_lent() {
  std::lock_guard<std::mutex> lock(mutex_);
  buffers_.erase(std::remove_if(buffers_.begin(), buffers_.end(), [](const auto& b) { return b->lent; }),
                 buffers_.end());
}

std::size_t ReplyPool::total_capacity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t total = 0;
  for (const auto& b : buffers_) total += b->capacity;
  return total;
}

std::size_t ReplyPool::buffer_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffers_.size();
}

std::size_t ReplyPool::lent_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(buffers_.begin(), buffers_.end(), [](const auto& b) { return b->lent; }));
}

}  // namespace reuse
