#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

// The page's event listeners as the event plugin records them. Targets follow the page bridge:
// {"kind":"Any"}, {"kind":"AnyLabel","label":L}, {"kind":"Webview","label":L}, {"kind":"Window","label":L}.
// Main thread only (no lock): the event plugin and the emitters run there.
class EventRegistry {
 public:
  struct Listener {
    std::uint32_t id;
    std::string event;
    std::string target_kind;  // "Any", "AnyLabel", "Webview", "Window", "App", "WebviewWindow"
    std::string target_label;
    std::uint32_t handler;  // the page's callback id
  };

  // Returns the listener id, or an error text for a malformed event name or target.
  Result<std::uint32_t> listen(const std::string& event, const nlohmann::json& target, std::uint32_t handler);
  void unlisten(const std::string& event, std::uint32_t id);
  void clear();  // a page reload drops every listener

  // The listeners that an emission to `target_label` (nullopt: to everyone) should reach.
  std::vector<Listener> matching(const std::string& event, const std::optional<std::string>& target_label) const;

  // An event name may hold letters, digits, "-", "/", ":" and "_" only.
  static bool valid_event_name(const std::string& event);

 private:
  mutable std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::uint32_t next_id_ = 1;
};
