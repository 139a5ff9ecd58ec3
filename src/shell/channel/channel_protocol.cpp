/*
 * Encodes and checks the messages between the program and its extension. The initialisation data
 * is a GVariant whose version is compared on decode. A socket frame is a fixed little-endian
 * header of 49 bytes followed by up to four parts, and decoding rejects anything that does not
 * match it exactly. Bodies too large to inline go through memfds: the sender writes and seals one,
 * and the receiver checks its seals and size before reading it.
 */
#include "shell/channel/channel_protocol.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace channel {

namespace {

// The four bytes every frame starts with; decode_frame refuses a datagram that starts otherwise.
constexpr char frame_magic[4] = {'Q', 'P', 'C', 'F'};
constexpr const char* init_type = "(qsas)";

// Fixed-width little-endian fields, whatever the host's layout of a struct would be.
void put(std::vector<char>& out, std::size_t& at, std::uint64_t v, int bytes) {
  // Low byte first: v = 0x0102 with two bytes writes 0x02, then 0x01. The caller must have sized
  // `out`.
  for (int i = 0; i < bytes; ++i) out[at++] = static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get(const char* data, std::size_t& at, int bytes) {
  std::uint64_t v = 0;
  // No bounds check: decode_frame first makes sure the header fits in `size`.
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t{static_cast<std::uint8_t>(data[at++])} << (8 * i);
  return v;
}

}  // namespace

GVariant* encode_init(const ExtensionInit& init) {
  GVariantBuilder prefixes;
  g_variant_builder_init(&prefixes, G_VARIANT_TYPE("as"));
  for (const auto& prefix : init.own_pages) g_variant_builder_add(&prefixes, "s", prefix.c_str());
  // The builder is consumed by g_variant_new; the result is a floating reference.
  return g_variant_new(init_type, init.version, init.key.c_str(), &prefixes);
}

Result<ExtensionInit> decode_init(GVariant* data) {
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE(init_type)))
    return fail("the extension's initialisation data has another shape");
  ExtensionInit init;
  const char* key = nullptr;
  GVariantIter* prefixes = nullptr;
  // "&s" only borrows strings from `data`, so the key and each prefix are copied out.
  g_variant_get(data, "(q&sas)", &init.version, &key, &prefixes);
  init.key = key ? key : "";
  const char* prefix = nullptr;
  while (g_variant_iter_next(prefixes, "&s", &prefix)) {
    if (prefix && *prefix) init.own_pages.emplace_back(prefix);
  }
  g_variant_iter_free(prefixes);
  // The version is read before it is checked, so the error can name both versions.
  if (init.version != protocol_version) {
    return fail("the program speaks channel protocol " + std::to_string(init.version) + ", this extension " +
                std::to_string(protocol_version));
  }
  return init;
}

std::vector<char> encode_frame(const FrameHeader& header, const FrameParts& parts) {
  std::size_t total = frame_header_size;
  for (auto part : parts) total += part.size();
  std::vector<char> data;
  // Empty output marks an oversized frame; callers take it as failure.
  if (total > max_frame) return data;
  data.resize(total);
  std::size_t at = 0;
  // The field order and widths here must match decode_frame and frame_header_size.
  for (char c : frame_magic) data[at++] = c;
  put(data, at, protocol_version, 2);
  put(data, at, static_cast<std::uint16_t>(header.type), 2);
  put(data, at, header.ok ? 1 : 0, 1);
  put(data, at, header.call, 8);
  put(data, at, header.body_size, 8);
  put(data, at, header.buffer, 8);
  for (auto part : parts) put(data, at, part.size(), 4);
  for (auto part : parts) {
    // An empty part's data pointer may be null, so it is not passed to memcpy.
    if (!part.empty()) std::memcpy(data.data() + at, part.data(), part.size());
    at += part.size();
  }
  return data;
}

Result<FrameView> decode_frame(const char* data, std::size_t size) {
  if (size < frame_header_size) return fail("the frame is shorter than its header");
  // Both size checks come before any field is read.
  if (size > max_frame) return fail("the frame is larger than a datagram may be");
  if (std::memcmp(data, frame_magic, sizeof frame_magic) != 0) return fail("the frame is not of the page channel");
  std::size_t at = sizeof frame_magic;
  auto version = get(data, at, 2);
  if (version != protocol_version) return fail("the frame is of channel protocol " + std::to_string(version));
  FrameView frame;
  auto type = get(data, at, 2);
  if (type < static_cast<std::uint16_t>(FrameType::invoke) || type > static_cast<std::uint16_t>(FrameType::release))
    return fail("the frame's type is unknown");
  frame.header.type = static_cast<FrameType>(type);
  auto ok = get(data, at, 1);
  if (ok > 1) return fail("the frame's outcome is neither ok nor failed");
  frame.header.ok = ok == 1;
  frame.header.call = get(data, at, 8);
  frame.header.body_size = get(data, at, 8);
  frame.header.buffer = get(data, at, 8);
  std::array<std::uint64_t, 4> lengths{};
  for (auto& length : lengths) length = get(data, at, 4);
  // Each length is checked against what is left, so no sum of claimed lengths can wrap.
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    if (lengths[i] > size - at) return fail("the frame's parts are longer than the frame");
    // The views point into `data`, which must outlive the returned frame.
    frame.parts[i] = std::string_view(data + at, lengths[i]);
    at += lengths[i];
  }
  if (at != size) return fail("the frame has bytes beyond its parts");
  return frame;
}

int make_sealed_memfd(const void* data, std::size_t size) {
  int fd = memfd_create("quillora-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t left = size;
  while (left > 0) {
    // Short writes continue from where they stopped, and EINTR retries.
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      close(fd);
      // errno is kept across close; a write of zero bytes reports EIO.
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

bool sealed_memfd_size(int fd, std::size_t& size) {
  constexpr int fixed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  int seals = fcntl(fd, F_GET_SEALS);
  // The receiver needs shrink, grow and write sealed, so the contents cannot change while it reads
  // them.
  if (seals < 0 || (seals & fixed) != fixed) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_body) return false;
  size = static_cast<std::size_t>(st.st_size);
  return true;
}

bool pooled_memfd_holds(int fd, std::size_t size) {
  int seals = fcntl(fd, F_GET_SEALS);
  // A pool buffer stays writable by its owner, so only its size must be sealed. It may be larger
  // than `size`.
  if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW)) return false;
  struct stat st {};
  return size <= max_body && fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) >= size;
}

bool read_all(int fd, void* out, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(out);
  std::size_t done = 0;
  while (done < size) {
    // pread at an explicit offset leaves the file position alone; an early end of file gives
    // false.
    ssize_t n = pread(fd, p + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

GVariant* bytes_variant(const void* data, std::size_t size) {
  // An empty array still gets a non-null pointer.
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, size ? data : "", size, 1);
}

}  // namespace channel
