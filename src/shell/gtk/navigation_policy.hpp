#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where the main web view may go and which page counts as the program's own. The main frame never
// leaves the program's page (a dropped file or a link must not replace it) and no new windows open;
// a frame inside the page (the report viewer's) may also load our asset addresses, and nothing
// else. The IPC channels ask the same question before they admit a call. Main thread only.
class NavigationPolicy {
 public:
  // `page_origin` without a trailing slash ("quillora://localhost"); `dev_url` is the development
  // server's address when the page is loaded from there.
  NavigationPolicy(std::string page_origin, std::optional<std::string> dev_url);

  bool is_own_page_uri(const char* uri) const;
  // The address prefixes of the program's own page (the page origin's, and the development server's).
  const std::vector<std::string>& own_page_prefixes() const { return own_pages_; }

  // An address of the scoped local-file scheme ("asset://localhost/..."), as the page builds it.
  static bool is_asset_uri(const char* uri);

  // Connects the policy to the web view's "decide-policy" signal; the policy must outlive the view.
  void attach(WebKitWebView* view);

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);

  static constexpr std::string_view asset_prefix = "asset://localhost/";

  std::vector<std::string> own_pages_;
};
