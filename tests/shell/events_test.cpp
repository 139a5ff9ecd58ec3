/*
 * Checks which registered listeners an emission reaches, given each listener's target and the
 * label emitted to, that removal needs both the event name and the listener's id, and which names
 * and targets listening refuses.
 */
#include "shell/core/events.hpp"

#include <gtest/gtest.h>

TEST(EventRegistry, TargetsDecideWhichListenersAnEmissionReaches) {
  EventRegistry r;
  auto any = r.listen("desktop://open-folder", nlohmann::json{{"kind", "Any"}}, 10);
  auto main_label = r.listen("desktop://open-folder", nlohmann::json{{"kind", "AnyLabel"}, {"label", "main"}}, 11);
  auto other = r.listen("desktop://open-folder", nlohmann::json{{"kind", "Webview"}, {"label", "other"}}, 12);
  auto other_event = r.listen("desktop://open-help", nlohmann::json(), 13);
  ASSERT_TRUE(any && main_label && other && other_event);

  // With no label every listener of the name is reached, whatever its target.
  EXPECT_EQ(r.matching("desktop://open-folder", std::nullopt).size(), 3u);
  // To main, only the Any and the main AnyLabel listeners are reached, not the Webview for other.
  auto to_main = r.matching("desktop://open-folder", std::string("main"));
  ASSERT_EQ(to_main.size(), 2u);
  EXPECT_EQ(to_main[0].handler, 10u);
  EXPECT_EQ(to_main[1].handler, 11u);

  r.unlisten("desktop://open-folder", *any);
  r.unlisten("desktop://open-help", *main_label);  // wrong event: nothing removed
  EXPECT_EQ(r.matching("desktop://open-folder", std::nullopt).size(), 2u);
  r.clear();
  EXPECT_TRUE(r.matching("desktop://open-help", std::nullopt).empty());
}

TEST(EventRegistry, MalformedNamesAndTargetsAreRefused) {
  EventRegistry r;
  EXPECT_FALSE(r.listen("", nlohmann::json(), 1));
  EXPECT_FALSE(r.listen("a b", nlohmann::json(), 1));
  EXPECT_FALSE(r.listen("x');alert(1);('", nlohmann::json(), 1));
  // An unknown target kind or a number as target is refused; a null target is not.
  EXPECT_FALSE(r.listen("ok", nlohmann::json{{"kind", "Nowhere"}}, 1));
  EXPECT_FALSE(r.listen("ok", nlohmann::json(5), 1));
  EXPECT_TRUE(r.listen("runtime://drag-drop", nlohmann::json(), 1));
}
