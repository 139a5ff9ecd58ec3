#include "decode/cache_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "common/atomic_file.hpp"
#include "common/bounded_file.hpp"
#include "common/os_error.hpp"
#include "common/owned_fd.hpp"

namespace decode {

namespace {

// Reads the whole regular file behind `fd` into `out` after its first `offset` bytes; its identity
// from the descriptor (taken before the read) in `identity`. A file whose size is not `expected`
// is refused before anything is read.
Result<void> read_descriptor_into(int fd, std::vector<std::uint8_t>& out, std::size_t offset, std::size_t expected,
                                  FileIdentity& identity) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string("not a regular file"));
  auto size = static_cast<std::size_t>(st.st_size);
  if (expected != size) return fail(std::string("the file has another length"));
  identity = identity_of_stat(st);
  out.resize(offset + size);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out.data() + offset + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(offset + done);
  return {};
}

Result<void> read_file_into(const std::filesystem::path& path, std::vector<std::uint8_t>& out, std::size_t offset,
                            std::size_t expected, FileIdentity& identity) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  return read_descriptor_into(fd.get(), out, offset, expected, identity);
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<DecodedFrame> read_entry_metadata(const std::filesystem::path& json_path, bool* unreadable) {
  auto text = read_bounded_file(json_path, kMaxEntryMetadataBytes);
  if (unreadable) *unreadable = !text && text.error().kind != BoundedFileError::Kind::too_large;
  if (!text) return std::nullopt;
  return parse_cache_metadata(*text);
}

std::optional<DecodedFrame> read_entry(const DecodeCachePaths& paths, const std::string& key, const ReplyHead& head,
                                       std::vector<std::uint8_t>& bytes, FileIdentity& raw_identity) {
  auto [raw_path, json_path] = paths.entry_paths(key);
  auto frame = read_entry_metadata(json_path);
  // An entry of a frame above the viewer's bound (kept by an earlier release) is not read: the
  // decode that follows refuses the frame with its reason.
  if (!frame || !within_display_bound(frame->rows, frame->cols)) return std::nullopt;
  std::optional<std::string> prefix = head ? head(*frame) : std::string();
  if (!prefix) return std::nullopt;
  // Sized by the read, once the ".raw" is found to hold the length the metadata claims: the
  // metadata lies in a folder the page may write, and a claimed length is no size to allocate.
  bytes.assign(prefix->begin(), prefix->end());
  if (!read_file_into(raw_path, bytes, prefix->size(), frame->pixel_data_length, raw_identity)) return std::nullopt;
  if (bytes.size() != prefix->size() + frame->pixel_data_length) return std::nullopt;
  return frame;
}

bool read_entry_samples(const DecodeCachePaths& paths, const std::string& key, const FileIdentity& raw_identity,
                        std::size_t length, std::size_t offset, std::vector<std::uint8_t>& bytes) {
  auto raw_path = paths.entry_paths(key).first;
  OwnedFd fd(::open(raw_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  FileIdentity now;
  auto r = read_descriptor_into(fd.get(), bytes, offset, length, now);
  return r && now == raw_identity && bytes.size() == offset + length;
}

Result<void> write_entry(const DecodeCachePaths& paths, const std::string& key, const DecodedFrame& frame) {
  auto [raw_path, json_path] = paths.entry_paths(key);
  if (auto r = write_cache_file(raw_path, frame.pixels); !r) return fail("Failed to write cached pixels: " + r.error());
  std::string meta;
  try {
    meta = cache_metadata_json(frame).dump();
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize cached metadata: ") + e.what());
  }
  if (auto r = write_cache_file(json_path, bytes_of(meta)); !r) {
    return fail("Failed to write cached metadata: " + r.error());
  }
  return {};
}

Result<void> remove_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  return {};
}

Result<void> remove_entry(const DecodeCachePaths& paths, const std::string& key, const std::string& raw_message,
                          const std::string& json_message) {
  auto [raw, json] = paths.entry_paths(key);
  if (auto r = remove_if_present(raw); !r) return fail(raw_message + r.error());
  if (auto r = remove_if_present(json); !r) return fail(json_message + r.error());
  return {};
}

Result<void> write_cache_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  return write_file_atomic(target, bytes, false);
}

}  // namespace decode
