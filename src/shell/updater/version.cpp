#include "shell/updater/version.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace updater {

namespace {

bool is_numeric(const std::string& id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool identifier_chars_ok(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

int compare_identifier(const std::string& a, const std::string& b) {
  bool an = is_numeric(a), bn = is_numeric(b);
  if (an && bn) {
    // Without leading zeros a longer number is the larger one; this also avoids overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <typename T>
int three_way(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

int compare_versions(const SemVer& a, const SemVer& b) {
  if (int c = three_way(a.major, b.major)) return c;
  if (int c = three_way(a.minor, b.minor)) return c;
  if (int c = three_way(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) return three_way(a.pre.empty() ? 1 : 0, b.pre.empty() ? 1 : 0);
  std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare_identifier(a.pre[i], b.pre[i])) return c;
  }
  return three_way(a.pre.size(), b.pre.size());
}

Result<SemVer> parse_release_version(std::string_view text) {
  std::string_view v = text;
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  auto parsed = parse_semver(v);
  if (!parsed) return fail("invalid release version \"" + std::string(text) + "\": " + parsed.error());
  for (const auto& id : parsed->pre) {
    if (!identifier_chars_ok(id) || (is_numeric(id) && id.size() > 1 && id.front() == '0')) {
      return fail("invalid release version \"" + std::string(text) + "\": bad pre-release identifier " + id);
    }
  }
  // Build metadata takes no part in the comparison, but the version is shown to the user as the
  // manifest wrote it, so it must be the same strict identifiers and not free text.
  if (auto plus = v.find('+'); plus != std::string_view::npos) {
    std::string_view build = v.substr(plus + 1);
    while (true) {
      auto dot = build.find('.');
      auto id = build.substr(0, dot);
      if (id.empty() || !identifier_chars_ok(id)) {
        return fail("invalid release version \"" + std::string(text) + "\": bad build metadata");
      }
      if (dot == std::string_view::npos) break;
      build.remove_prefix(dot + 1);
    }
  }
  return parsed;
}

}  // namespace updater
