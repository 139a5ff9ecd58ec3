/*
 * Turns the two embedded JSON documents into an AppContext and answers capability questions
 * against it. build_app_context parses both documents without exceptions, then reads each member
 * it needs with at() and get(), so a missing member or one of the wrong type throws and is caught
 * into a single failure. The version goes through parse_semver, which uses parse_number for each
 * of its three numbers. The settings are read before the security section because replace_all
 * fills the settings' web-service origin into the CSP sources.
 */
#include "shell/core/app_context.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::ordered_json;

// Accepts plain decimal only: from_chars takes no sign or space, the whole text must be used, and
// a leading zero is refused unless the number is just "0"; "07", "1a" and "" fail, as does a value
// past 2^64-1, which from_chars reports as out of range.
Result<std::uint64_t> parse_number(std::string_view s) {
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty() || (s.size() > 1 && s[0] == '0')) {
    return fail("not a version number: " + std::string(s));
  }
  return v;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The next search starts after the inserted text, so a replacement that itself contains `from`
  // is not expanded again.
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // Build metadata is cut first, so a '-' inside it cannot be taken for the start of a
  // pre-release: "1.0.0+b-2" gives 1.0.0 with no pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) text = text.substr(0, plus);
  auto dash = text.find('-');
  std::string_view core = text.substr(0, dash);
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail("not a semantic version: " + std::string(text));
    auto n = parse_number(core.substr(0, dot));
    if (!n) return fail(n.error());
    *parts[i] = *n;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  if (dash != std::string_view::npos) {
    // For example, "1.2.3-rc.1" gives 1, 2, 3 and pre ["rc", "1"]; an empty identifier, as in
    // "1.0.0-" or "1.0.0-a..b", fails.
    std::string_view pre = text.substr(dash + 1);
    while (true) {
      auto dot = pre.find('.');
      auto id = pre.substr(0, dot);
      if (id.empty()) return fail("empty pre-release identifier in " + std::string(text));
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      pre = pre.substr(dot + 1);
    }
  }
  return v;
}

Result<AppContext> build_app_context(std::string_view context_json, std::string_view settings_json) {
  // Parsing without exceptions yields a discarded value on bad JSON, checked just below; valid
  // JSON that is not an object is refused as well.
  auto doc = ordered_json::parse(context_json, nullptr, false);
  auto settings = ordered_json::parse(settings_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("the application context is not valid JSON");
  if (settings.is_discarded() || !settings.is_object()) return fail("the application settings are not valid JSON");
  try {
    AppContext ctx;
    const auto& pkg = doc.at("package");
    ctx.product_name = pkg.at("productName").get<std::string>();
    ctx.version = pkg.at("version").get<std::string>();
    ctx.description = pkg.at("description").get<std::string>();
    ctx.package_name = pkg.at("packageName").get<std::string>();
    auto semver = parse_semver(ctx.version);
    if (!semver) return fail(semver.error());
    ctx.semver = *semver;

    ctx.identifier = settings.at("identifier").get<std::string>();
    ctx.authors = settings.at("authors").get<std::string>();
    ctx.web_service_origin = settings.at("webServiceOrigin").get<std::string>();
    ctx.updater_endpoints = settings.at("updater").at("endpoints").get<std::vector<std::string>>();
    ctx.updater_pubkey = settings.at("updater").at("pubkey").get<std::string>();
    if (ctx.identifier.empty() || ctx.identifier.find('/') != std::string::npos) {
      return fail("the application identifier must be a reverse-domain name");
    }

    const auto& w = doc.at("window");
    ctx.window.label = w.at("label").get<std::string>();
    ctx.window.url = w.at("url").get<std::string>();
    ctx.window.title = w.at("title").get<std::string>();
    ctx.window.width = w.at("width").get<int>();
    ctx.window.height = w.at("height").get<int>();
    ctx.window.min_width = w.at("minWidth").get<int>();
    ctx.window.min_height = w.at("minHeight").get<int>();
    ctx.window.visible = w.at("visible").get<bool>();
    ctx.window.resizable = w.at("resizable").get<bool>();
    ctx.window.file_drop_enabled = w.at("fileDropEnabled").get<bool>();
    ctx.window.devtools = w.at("devtools").get<bool>();

    const auto& sec = doc.at("security");
    for (const auto& [directive, sources] : sec.at("csp").items()) {
      std::vector<std::string> list;
      for (const auto& s : sources)
        list.push_back(replace_all(s.get<std::string>(), "${webServiceOrigin}", ctx.web_service_origin));
      ctx.csp.emplace_back(directive, std::move(list));
    }
    for (const auto& [page, hashes] : sec.at("pageHashes").items()) {
      ctx.page_hashes[page] = hashes.get<std::vector<std::string>>();
    }
    ctx.asset_scope = sec.at("assetProtocol").at("scope").get<std::vector<std::string>>();

    const auto& caps = doc.at("capabilities");
    // Exactly one capability is kept, so capability_allows checks a single set of windows and a
    // single permission list.
    if (caps.size() != 1) return fail("the application context must hold exactly one capability");
    const auto& cap = caps.at(0);
    ctx.capability = cap.at("identifier").get<std::string>();
    for (const auto& win : cap.at("windows")) ctx.capability_windows.insert(win.get<std::string>());
    for (const auto& p : cap.at("permissions")) ctx.permissions.insert(p.get<std::string>());
    ctx.fs_allow = cap.at("fsScope").at("allow").get<std::vector<std::string>>();
    ctx.fs_deny = cap.at("fsScope").at("deny").get<std::vector<std::string>>();
    ctx.dev_url = doc.at("build").at("devUrl").get<std::string>();
    const auto& bundle = doc.at("bundle");
    // An absent or null bundle member becomes empty text; one of another type makes get throw, and
    // the whole build fails.
    auto optional_text = [&](const char* key) {
      auto it = bundle.find(key);
      return it == bundle.end() || it->is_null() ? std::string() : it->get<std::string>();
    };
    ctx.bundle_copyright = optional_text("copyright");
    ctx.bundle_publisher = optional_text("publisher");
    return ctx;
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("the application context is incomplete: ") + e.what());
  }
}

// Both checks are exact lookups in sets: the window label must be listed and the command must be
// among the permissions.
bool capability_allows(const AppContext& ctx, std::string_view window_label, std::string_view command) {
  if (!ctx.capability_windows.count(std::string(window_label))) return false;
  return ctx.permissions.count(std::string(command)) > 0;
}
