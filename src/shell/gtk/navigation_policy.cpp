#include "shell/gtk/navigation_policy.hpp"

#include <string_view>

#include "shell/channel/admission.hpp"

NavigationPolicy::NavigationPolicy(std::string page_origin, std::optional<std::string> dev_url)
    : own_pages_{std::move(page_origin) + "/"} {
  if (dev_url) own_pages_.push_back(std::move(*dev_url));
}

namespace {

bool is_blank(const char* uri) { return std::string_view(uri ? uri : "") == "about:blank"; }

}  // namespace

bool NavigationPolicy::is_own_page_uri(const char* uri) const { return uri && channel::is_own_page(uri, own_pages_); }

void NavigationPolicy::attach(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(&NavigationPolicy::on_decide_policy), this);
}

bool NavigationPolicy::is_asset_uri(const char* uri) {
  return uri && std::string_view(uri).substr(0, asset_prefix.size()) == asset_prefix;
}

gboolean NavigationPolicy::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer self) {
  auto* policy = static_cast<NavigationPolicy*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // No frame goes anywhere but the program's own page, a blank document or one of our asset
    // addresses (whose handler serves only the stored report files). This stage cannot tell a
    // frame from the main frame, so the main frame's stricter rule is applied to its response.
    if (!webkit_navigation_action_is_redirect(action) && !policy->is_own_page_uri(uri) && !is_blank(uri) &&
        !is_asset_uri(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // The main frame never leaves the program's own page (a dropped file, a report or a link must
    // not replace it); only the report frame shows an asset address.
    if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (!policy->is_own_page_uri(uri) && !is_blank(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
  }
  return FALSE;
}
