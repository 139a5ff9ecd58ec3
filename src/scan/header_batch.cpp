#include "scan/header_batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "path_util/beneath.hpp"
#include "path_util/path_util.hpp"
#include "scan/batch_scope.hpp"
#include "scan/header_read.hpp"

namespace scan {

namespace {

constexpr std::uint32_t kUndefinedLength = 0xFFFFFFFFu;
constexpr std::uint32_t kPixelData = 0x7FE00010u;
constexpr std::uint32_t kItem = 0xFFFEE000u;
constexpr std::uint32_t kItemDelimiter = 0xFFFEE00Du;
constexpr std::uint32_t kSequenceDelimiter = 0xFFFEE0DDu;
constexpr int kMaxDepth = 16;
// Most headers end well inside this; only when the first read shows no Pixel Data is the rest of
// the probe read.
constexpr std::size_t kFirstRead = 16384;

constexpr std::string_view kImplicitLittleEndian = "1.2.840.10008.1.2";
constexpr std::string_view kExplicitBigEndian = "1.2.840.10008.1.2.2";
constexpr std::string_view kDeflated = "1.2.840.10008.1.2.1.99";

// The VRs whose explicit length takes four bytes after two reserved ones, as the page's parser
// reads them (it gives every other VR, known or not, a two-byte length).
bool has_long_length(const std::uint8_t* vr) {
  static constexpr const char* kLong[] = {"OB", "OD", "OL", "OW", "SQ", "OF", "UC", "UR", "UT", "UN"};
  for (const char* v : kLong) {
    if (vr[0] == static_cast<std::uint8_t>(v[0]) && vr[1] == static_cast<std::uint8_t>(v[1])) return true;
  }
  return false;
}

bool is_known_vr(const std::uint8_t* vr) {
  static constexpr const char* kKnown[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT",
                                           "OB", "OD", "OF", "OL", "OV", "OW", "PN", "SH", "SL", "SQ", "SS", "ST",
                                           "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"};
  for (const char* v : kKnown) {
    if (vr[0] == static_cast<std::uint8_t>(v[0]) && vr[1] == static_cast<std::uint8_t>(v[1])) return true;
  }
  return false;
}

class Walker {
 public:
  explicit Walker(std::span<const std::uint8_t> bytes) : b_(bytes) {}

  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(b_[at] | (b_[at + 1] << 8)); }
  std::uint32_t u32(std::size_t at) const {
    return static_cast<std::uint32_t>(b_[at]) | (static_cast<std::uint32_t>(b_[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b_[at + 2]) << 16) | (static_cast<std::uint32_t>(b_[at + 3]) << 24);
  }
  std::uint32_t tag(std::size_t at) const { return (static_cast<std::uint32_t>(u16(at)) << 16) | u16(at + 2); }
  std::size_t size() const { return b_.size(); }
  const std::uint8_t* at(std::size_t i) const { return b_.data() + i; }

  struct Header {
    std::uint32_t tag = 0;
    std::uint32_t length = 0;
    std::size_t value = 0;  // offset of the value
    bool sequence = false;  // explicit SQ
    bool unknown = false;   // explicit UN
  };

  // The element header at `pos`, when it lies inside the bytes.
  std::optional<Header> header(std::size_t pos, bool explicit_vr) const {
    if (pos > size() || size() - pos < 8) return std::nullopt;
    Header h;
    h.tag = tag(pos);
    if (!explicit_vr || h.tag == kItem || h.tag == kItemDelimiter || h.tag == kSequenceDelimiter) {
      h.length = u32(pos + 4);
      h.value = pos + 8;
      return h;
    }
    const std::uint8_t* vr = at(pos + 4);
    if (has_long_length(vr)) {
      if (size() - pos < 12) return std::nullopt;
      h.length = u32(pos + 8);
      h.value = pos + 12;
      h.sequence = vr[0] == 'S' && vr[1] == 'Q';
      h.unknown = vr[0] == 'U' && vr[1] == 'N';
    } else {
      h.length = u16(pos + 6);
      h.value = pos + 8;
    }
    return h;
  }

  // The end of a defined-length value, when it lies inside the bytes.
  std::optional<std::size_t> value_end(const Header& h) const {
    if (h.length > size() - h.value) return std::nullopt;
    return h.value + h.length;
  }

  // The end of the items of a sequence (or of encapsulated fragments) of undefined length that
  // starts at `pos`: each item read in `explicit_vr` form, up to and past the sequence delimiter.
  std::optional<std::size_t> items_end(std::size_t pos, bool explicit_vr, int depth) const {
    if (depth > kMaxDepth) return std::nullopt;
    for (;;) {
      if (pos > size() || size() - pos < 8) return std::nullopt;
      std::uint32_t t = tag(pos);
      std::uint32_t length = u32(pos + 4);
      if (t == kSequenceDelimiter) return pos + 8;
      if (t != kItem) return std::nullopt;
      pos += 8;
      if (length == kUndefinedLength) {
        auto end = data_set_end(pos, explicit_vr, depth + 1);
        if (!end) return std::nullopt;
        pos = *end;
      } else {
        if (length > size() - pos) return std::nullopt;
        pos += length;
      }
    }
  }

  // The end of an item's data set of undefined length: past its item delimiter.
  std::optional<std::size_t> data_set_end(std::size_t pos, bool explicit_vr, int depth) const {
    if (depth > kMaxDepth) return std::nullopt;
    for (;;) {
      auto h = header(pos, explicit_vr);
      if (!h) return std::nullopt;
      if (h->tag == kItemDelimiter) return h->value;
      auto end = element_end(*h, explicit_vr, depth);
      if (!end) return std::nullopt;
      pos = *end;
    }
  }

  std::optional<std::size_t> element_end(const Header& h, bool explicit_vr, int depth) const {
    if (h.length != kUndefinedLength) return value_end(h);
    // Undefined length: a sequence (an explicit UN holds implicit items), or encapsulated pixel
    // data (fragments are items); anything else the parser finds by a byte search, not followed here.
    if (!explicit_vr || h.sequence || h.tag == kPixelData) return items_end(h.value, explicit_vr, depth + 1);
    if (h.unknown) return items_end(h.value, false, depth + 1);
    return std::nullopt;
  }

 private:
  std::span<const std::uint8_t> b_;
};

std::string_view trimmed_text(const std::uint8_t* p, std::size_t n) {
  std::string_view text(reinterpret_cast<const char*>(p), n);
  auto cut = text.find('\0');
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
  return text;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct Probe {
  HeaderProbeStatus status = HeaderProbeStatus::Failed;
  std::uint32_t probe_length = 0;
  std::vector<std::uint8_t> bytes;
};

// Reads into `into` from `done` up to `want` bytes, or to the end of a file of `size` bytes as its
// status gave it, which spares the read that would only find the end (a file growing meanwhile is
// read as it was then; a size of 0, as some special file systems give, is read to its end);
// false on a read error.
bool read_up_to(int fd, std::vector<std::uint8_t>& into, std::size_t& done, std::size_t want, std::size_t size) {
  into.resize(want);
  while (done < want && (size == 0 || done < size)) {
    ssize_t got = ::pread(fd, into.data() + done, want - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  into.resize(done);
  return true;
}

// The descriptor of a regular file to probe, with its status; none when the file is refused,
// missing or not a regular file. A FIFO, device or socket is never opened, so it can neither stall
// the batch nor be touched: its type is looked at before the open, and again on what was opened.
struct Opened {
  OwnedFd fd;
  struct stat st {};
};

// The path as the page spelled it, opened straight beneath its root when that serves.
std::optional<Opened> open_below_root(const std::string& path, BatchScope& scope) {
  auto below = scope.below_root(path);
  if (!below) return std::nullopt;
  Opened opened;
  // Only a look at the type: the open that follows is what proves the path, and on a link
  // anywhere it fails.
  if (::fstatat(below->root, below->rest, &opened.st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(opened.st.st_mode)) {
    return std::nullopt;
  }
  auto fd = beneath::open_below(below->root, below->rest, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd || ::fstat(fd->get(), &opened.st) != 0 || !S_ISREG(opened.st.st_mode)) return std::nullopt;
  opened.fd = std::move(*fd);
  return opened;
}

// The full resolution: links followed to their target, which must lie in scope, and opened
// beneath the root that covers it. A link swapped onto the path since is never followed, even to
// see what it names.
std::optional<Opened> open_resolved(const std::string& path, const AllowedPaths& allowed) {
  auto canonical = path_util::resolve_within_scope(path, "scan-header", allowed);
  if (!canonical) return std::nullopt;
  auto root = allowed.covering_root(*canonical);
  if (!root) return std::nullopt;
  Opened opened;
  auto look = beneath::open(*root, *canonical, O_PATH);
  if (!look || ::fstat(look->get(), &opened.st) != 0 || !S_ISREG(opened.st.st_mode)) return std::nullopt;
  auto fd = beneath::open(*root, *canonical, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd || ::fstat(fd->get(), &opened.st) != 0 || !S_ISREG(opened.st.st_mode)) return std::nullopt;
  opened.fd = std::move(*fd);
  return opened;
}

Probe probe_file(const std::string& path, std::size_t max_bytes, const AllowedPaths& allowed, BatchScope& scope) {
  Probe probe;
  auto opened = open_below_root(path, scope);
  if (!opened) opened = open_resolved(path, allowed);
  if (!opened) return probe;
  const int fd = opened->fd.get();
  const auto size = static_cast<std::size_t>(std::max<off_t>(opened->st.st_size, 0));

  std::size_t n = std::min(max_bytes, kScanHeaderCap);
  std::size_t done = 0;
  if (!read_up_to(fd, probe.bytes, done, std::min(n, kFirstRead), size)) return probe;
  auto cut = pixel_data_value_offset(probe.bytes);
  bool at_end = done < std::min(n, kFirstRead);
  if (!cut && !at_end && done < n) {
    if (!read_up_to(fd, probe.bytes, done, n, size)) return probe;
    at_end = done < n;
    cut = pixel_data_value_offset(probe.bytes);
  }
  // What a plain probe of `n` bytes would have returned: all of it was read, or the file ends
  // within it.
  std::size_t probe_length = done;
  if (!at_end && done < n) probe_length = std::min(n, std::max(done, size));
  if (cut) probe.bytes.resize(*cut);
  probe.probe_length = static_cast<std::uint32_t>(probe_length);
  probe.status = HeaderProbeStatus::Read;
  return probe;
}

}  // namespace

std::optional<std::size_t> pixel_data_value_offset(std::span<const std::uint8_t> bytes) {
  Walker w(bytes);
  if (bytes.size() < 132 || std::memcmp(bytes.data() + 128, "DICM", 4) != 0) return std::nullopt;
  std::size_t pos = 132;
  std::string_view syntax;
  // File meta information: explicit little endian, every element up to the first tag past group 2.
  for (;;) {
    auto h = w.header(pos, true);
    if (!h) return std::nullopt;
    if (h->tag > 0x0002FFFFu) break;
    if (h->length == kUndefinedLength) return std::nullopt;
    auto end = w.value_end(*h);
    if (!end) return std::nullopt;
    if (h->tag == 0x00020010u) syntax = trimmed_text(w.at(h->value), h->length);
    pos = *end;
  }
  if (syntax == kExplicitBigEndian || syntax == kDeflated) return std::nullopt;
  // The data set is read in the encoding its first element shows, as the page reads it.
  bool explicit_vr =
      bytes.size() - pos >= 6 ? is_known_vr(w.at(pos + 4)) : (!syntax.empty() && syntax != kImplicitLittleEndian);
  while (pos < bytes.size()) {
    auto h = w.header(pos, explicit_vr);
    if (!h) return std::nullopt;
    if (h->tag == kPixelData) return h->value;
    auto end = w.element_end(*h, explicit_vr, 0);
    if (!end) return std::nullopt;
    pos = *end;
  }
  return std::nullopt;
}

Result<std::vector<std::uint8_t>> read_scan_headers(const std::vector<std::string>& paths, std::size_t max_bytes,
                                                    const AllowedPaths& allowed, const AppHandle&) {
  if (paths.size() > kHeaderBatchMaxFiles) {
    return fail("read_scan_headers: at most " + std::to_string(kHeaderBatchMaxFiles) + " paths in one call, not " +
                std::to_string(paths.size()));
  }
  BatchScope scope(allowed);
  std::vector<std::uint8_t> out;
  out.reserve(4 + paths.size() * 4096);
  put_u32(out, static_cast<std::uint32_t>(paths.size()));
  for (const auto& path : paths) {
    Probe probe;
    if (out.size() >= kHeaderBatchReplyBudget) {
      probe.status = HeaderProbeStatus::NotRead;
    } else {
      probe = probe_file(path, max_bytes, allowed, scope);
    }
    out.push_back(static_cast<std::uint8_t>(probe.status));
    put_u32(out, probe.probe_length);
    put_u32(out, static_cast<std::uint32_t>(probe.bytes.size()));
    out.insert(out.end(), probe.bytes.begin(), probe.bytes.end());
  }
  return out;
}

}  // namespace scan
