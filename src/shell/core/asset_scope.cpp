/*
 * Maps an asset URL path to a file inside the application data's canonical reports folder. locate
 * cuts the query and fragment, percent-decodes, makes the path canonical and checks it against the
 * canonical reports folder. resolve adds a regular-file check, while read opens the file again
 * beneath the reports folder and reads it whole, so the scope is checked once by path and once at
 * the open.
 */
#include "shell/core/asset_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "path_util/allowed_paths.hpp"
#include "path_util/beneath.hpp"

namespace asset_scope {

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two hex digits of either case after '%': "%4" at the end fails, while "%2f"
    // gives '/'. Decoding runs once, so "%252F" becomes "%2F", not '/'.
    if (i + 2 >= text.size()) return fail("malformed escape");
    int hi = hex(text[i + 1]);
    int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return fail("malformed escape");
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return fail("encoded NUL");
    out += c;
    i += 2;
  }
  return out;
}

namespace {

// The reports folder and the canonical asset file inside it.
Result<std::pair<std::filesystem::path, std::filesystem::path>> locate(std::string_view url_path,
                                                                       const std::filesystem::path& app_data_dir) {
  // Query and fragment are cut before decoding, so an encoded "%3F" stays part of the file name.
  auto cut = url_path.find_first_of("?#");
  if (cut != std::string_view::npos) url_path = url_path.substr(0, cut);
  // Leading slashes are reduced to one and that one is dropped, so the absolute path must come
  // from the decoded text: "/%2Fhome/a.png" decodes to "/home/a.png", while "///home/a.png"
  // becomes "home/a.png" and is refused.
  while (!url_path.empty() && url_path.front() == '/' && url_path.size() > 1 && url_path[1] == '/') {
    url_path.remove_prefix(1);
  }
  if (!url_path.empty() && url_path.front() == '/') url_path.remove_prefix(1);
  auto decoded = percent_decode(url_path);
  if (!decoded) return fail(decoded.error());
  if (decoded->empty() || decoded->front() != '/') return fail("asset path must be absolute");
  std::error_code ec;
  auto file = std::filesystem::canonical(*decoded, ec);
  if (ec) return fail("asset not found");
  auto reports = std::filesystem::canonical(app_data_dir / "reports", ec);
  if (ec) return fail("asset not found");
  // The folder itself is refused as an asset; canonical has already required both paths to exist.
  if (file == reports || !is_component_prefix(reports, file)) return fail("asset outside the allowed scope");
  return std::pair{reports, file};
}

}  // namespace

Result<std::filesystem::path> resolve(std::string_view url_path, const std::filesystem::path& app_data_dir) {
  QUILLORA_TRY(found, locate(url_path, app_data_dir));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(found.second, ec)) return fail("asset is not a regular file");
  return found.second;
}

Result<std::vector<std::uint8_t>> read(std::string_view url_path, const std::filesystem::path& app_data_dir) {
  QUILLORA_TRY(found, locate(url_path, app_data_dir));
  // Served on the main thread: a FIFO swapped in after the look above must not stall the open.
  auto fd = beneath::open_regular(found.first, found.second, O_RDONLY);
  if (!fd) {
    if (fd.error().code == ENOENT) return fail("asset not found");
    if (fd.error().code == EISDIR || fd.error().code == EINVAL) return fail("asset is not a regular file");
    return fail("asset outside the allowed scope");
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail("asset could not be read");
  std::vector<std::uint8_t> bytes;
  // The size from fstat only reserves memory; reading runs to end of file and retries on EINTR, so
  // a file whose size changed since fstat is still read as it now is.
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[65536];
  for (;;) {
    auto n = ::read(fd->get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("asset could not be read");
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

}  // namespace asset_scope
