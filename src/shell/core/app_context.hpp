#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

// The fixed description the shell builds the application from: package information, the main
// window, the security policy, the one capability and the plugin settings. Parsed once at start-up
// from the embedded context files and read-only afterwards. Being read-only, any thread may read it.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 1200;
  int height = 800;
  int min_width = 800;
  int min_height = 600;
  bool visible = false;
  bool resizable = true;
  bool file_drop_enabled = true;
  bool devtools = false;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
};

struct AppContext {
  std::string product_name;
  std::string version;
  SemVer semver;
  std::string description;
  std::string package_name;
  std::string identifier;
  std::string authors;
  std::string web_service_origin;
  std::string dev_url;
  // The bundle's legal notice and publisher; empty where the bundle sets none.
  std::string bundle_copyright;
  std::string bundle_publisher;

  WindowConfig window;

  // Directive name to its sources, in the context's order; placeholders already filled in.
  std::vector<std::pair<std::string, std::vector<std::string>>> csp;
  std::map<std::string, std::vector<std::string>> page_hashes;
  std::vector<std::string> asset_scope;  // "$APPDATA/reports/**"

  std::string capability;  // "main-capability"
  std::set<std::string> capability_windows;
  std::set<std::string> permissions;  // "plugin:<group>|<command>"
  std::vector<std::string> fs_allow;
  std::vector<std::string> fs_deny;

  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;
};

Result<SemVer> parse_semver(std::string_view text);

// Builds the context from the two embedded JSON documents (the fixed context and the settings).
Result<AppContext> build_app_context(std::string_view context_json, std::string_view settings_json);

// True when the capability bound to `window_label` lists `command`.
bool capability_allows(const AppContext& ctx, std::string_view window_label, std::string_view command);
