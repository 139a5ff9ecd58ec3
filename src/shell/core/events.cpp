/*
 * Keeps the event listeners in one list under a mutex: listen checks the name and target and
 * appends the listener with the next id, unlisten and clear remove entries, and matching copies
 * out the ones an emission should reach.
 */
#include "shell/core/events.hpp"

#include <algorithm>

bool EventRegistry::valid_event_name(const std::string& event) {
  if (event.empty()) return false;
  // Empty names are refused; "app:ready/1" passes, while "a b" or "a.b" does not.
  return std::all_of(event.begin(), event.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_'; });
}

Result<std::uint32_t> EventRegistry::listen(const std::string& event, const nlohmann::json& target,
                                            std::uint32_t handler) {
  if (!valid_event_name(event)) return fail("invalid event name: " + event);
  std::string kind = "Any";
  std::string label;
  // A null target means any, with no label; an object missing kind or label gets "Any" or an empty
  // label; any other JSON type is refused.
  if (target.is_object()) {
    kind = target.value("kind", "Any");
    label = target.value("label", "");
  } else if (!target.is_null()) {
    return fail("invalid event target");
  }
  static const char* kinds[] = {"Any", "AnyLabel", "Webview", "Window", "WebviewWindow", "App"};
  if (std::find(std::begin(kinds), std::end(kinds), kind) == std::end(kinds))
    return fail("invalid event target kind: " + kind);
  std::lock_guard lock(mutex_);
  // Ids count up from 1 and are drawn under the lock.
  auto id = next_id_++;
  listeners_.push_back(Listener{id, event, kind, label, handler});
  return id;
}

void EventRegistry::unlisten(const std::string& event, std::uint32_t id) {
  std::lock_guard lock(mutex_);
  // Removes only a listener whose id and event both match; an unknown pair changes nothing.
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event; });
}

void EventRegistry::clear() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

std::vector<EventRegistry::Listener> EventRegistry::matching(const std::string& event,
                                                             const std::optional<std::string>& target_label) const {
  std::lock_guard lock(mutex_);
  std::vector<Listener> out;
  // The result is a copy made under the lock, so listeners added or removed later do not change
  // it.
  for (const auto& l : listeners_) {
    if (l.event != event) continue;
    // An emission to everyone reaches every listener; one to a label reaches listeners of any
    // target that names that label, and those that listen to anything.
    if (!target_label || l.target_kind == "Any" || l.target_label == *target_label) out.push_back(l);
  }
  return out;
}
