#pragma once

// The byte channel between the program and its web-process extension: the names and shapes of the
// messages, and the sealed shared memory that carries large bodies. Shared by both sides, so it
// uses GLib and the C library only.
//
//   page -> program  "quillora.invoke"  (key s, command s, headers-json s, inline-body ay)
//   program -> page  reply              (ok b, kind s, inline-body ay, body-size t, buffer t)
//   page -> program  "quillora.release" (buffer t)
//   program -> page  "quillora.probe"   () answered by an empty reply
//
// A body larger than `inline_body_limit` travels as the one descriptor of the message's fd list;
// the inline body is then empty. A request's descriptor is a sealed memfd holding exactly the body.
// A reply's is either such a memfd (buffer 0) or a buffer of the program's reply pool (buffer > 0,
// size sealed, holding body-size bytes at its start), which the web process names in a release
// once it has copied the bytes out. A reply's kind is "json" (the body is JSON text) or "bytes" (the
// body becomes an ArrayBuffer on the page).

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace channel {

inline constexpr const char* invoke_message = "quillora.invoke";
// GVariant formats (for g_variant_new, the body given as a ready byte-array value) and the types.
inline constexpr const char* invoke_format = "(sss@ay)";
inline constexpr const char* invoke_type = "(sssay)";
inline constexpr const char* reply_format = "(bs@aytt)";
inline constexpr const char* reply_type = "(bsaytt)";
inline constexpr const char* release_message = "quillora.release";
inline constexpr const char* release_type = "(t)";
// The program asks whether the page's thread still answers; the extension replies at once, with no
// parameters, from that thread.
inline constexpr const char* probe_message = "quillora.probe";
// The name under which the extension hands the page's bridge its native send function; the
// bridge takes it at document start and removes it from the window.
inline constexpr const char* page_global = "__QUILLORA_CHANNEL__";
// The call through which the page's own fetch of one of its addresses is answered from the asset
// table (arguments {path}); its reply kind is "bytes;" + the content type, and a miss is rejected
// with {status, text}. Not a command: no command table or capability ever sees it.
inline constexpr const char* asset_command = "quillora:page-asset";
// Initialisation data of the extension: (key s, own-page prefixes as).
inline constexpr const char* init_format = "(sas)";

// Bodies up to this size are copied into the message; larger ones go through shared memory, whose
// set-up (memfd, seals, mapping) costs more than copying a small body.
inline constexpr std::size_t inline_body_limit = 32u * 1024;
// The largest body either side accepts. An ArrayBuffer of the page is bounded well above this; the
// bound keeps one reply from taking the program's memory.
inline constexpr std::size_t max_body = std::size_t{1} << 30;

inline constexpr int body_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// A sealed memfd holding `size` bytes from `data`; -1 with errno set on failure.
inline int make_sealed_memfd(const void* data, std::size_t size) {
  int fd = memfd_create("quillora-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t left = size;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      close(fd);
      errno = e ? e : EIO;
      return -1;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (fcntl(fd, F_ADD_SEALS, body_seals) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// The size of a sealed memfd received from the other side; false for a descriptor that is not one
// (its size could still change) or that holds more than either side accepts.
inline bool sealed_memfd_size(int fd, std::size_t& size) {
  int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 ||
      (seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE)) != (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE))
    return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_body) return false;
  size = static_cast<std::size_t>(st.st_size);
  return true;
}

// Whether a pooled reply buffer can hold `size` bytes: its size is sealed and at least that.
inline bool pooled_memfd_holds(int fd, std::size_t size) {
  int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW)) return false;
  struct stat st {};
  return size <= max_body && fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) >= size;
}

// Reads exactly `size` bytes from the start of `fd` into `out`.
inline bool read_all(int fd, void* out, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(out);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, p + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A GVariant byte array holding a copy of `size` bytes.
inline GVariant* bytes_variant(const void* data, std::size_t size) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, size ? data : "", size, 1);
}

}  // namespace channel
