#include "shell/core/asset_scope.hpp"

#include "path_util/allowed_paths.hpp"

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

Result<std::filesystem::path> resolve(std::string_view url_path, const std::filesystem::path& app_data_dir) {
  auto cut = url_path.find_first_of("?#");
  if (cut != std::string_view::npos) url_path = url_path.substr(0, cut);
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
  if (file == reports || !is_component_prefix(reports, file)) return fail("asset outside the allowed scope");
  if (!std::filesystem::is_regular_file(file, ec)) return fail("asset is not a regular file");
  return file;
}

}  // namespace asset_scope
