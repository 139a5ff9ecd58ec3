#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

// Where the main web view may go and which page counts as the program's own. The main frame never
// leaves the program's page (a dropped file or a link must not replace it) and no new windows open;
// the IPC channels ask the same question before they admit a call. Main thread only.
class NavigationPolicy {
 public:
  // `page_origin` without a trailing slash ("quillora://localhost"); `dev_url` is the development
  // server's address when the page is loaded from there.
  NavigationPolicy(std::string page_origin, std::optional<std::string> dev_url);

  bool is_own_page_uri(const char* uri) const;

  // Connects the policy to the web view's "decide-policy" signal; the policy must outlive the view.
  void attach(WebKitWebView* view);

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);

  std::string page_prefix_;
  std::optional<std::string> dev_url_;
};
