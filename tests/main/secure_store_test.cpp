/*
 * Tests saving, loading and clearing the four auth values in a credential store, using
 * FakeCredentials, whose items are keyed by service name and value name. auth_state_from_json
 * accepts an object, ignoring unknown keys, or a four-element array of strings. An empty value
 * deletes its item. Each value is written separately in field order, and an earlier write is not
 * undone when a later one fails.
 */
#include "main/secure_store.hpp"

#include <gtest/gtest.h>

#include "test_support/fake_credentials.hpp"

using namespace secure_store;

namespace {
// The service name becomes the first part of every item key, as the lookup below shows.
const SecureStoreConfig config{"org.quillora.desktop"};
}

TEST(SecureStore, LoadsAllFourKeysAndRoundTripsAStoredSession) {
  FakeCredentials store;
  // An empty store loads successfully, with every value null rather than an error.
  auto empty = load_secure_auth_state(config, store);
  ASSERT_TRUE(empty);
  EXPECT_EQ(to_json(*empty).dump(), R"({"access_token":null,"refresh_token":null,"user_email":null,"user_name":null})");

  auto state = auth_state_from_json(
      {{"access_token", "a1"}, {"refresh_token", "r1"}, {"user_email", "u@x"}, {"user_name", "Ann"}, {"other", 5}});
  ASSERT_TRUE(state);
  ASSERT_TRUE(store_secure_auth_state(config, store, *state));
  // Four items, because the unknown "other" key is not stored.
  EXPECT_EQ(store.items.size(), 4u);
  EXPECT_EQ((store.items[{"org.quillora.desktop", "refresh_token"}]), "r1");
  EXPECT_EQ(to_json(*load_secure_auth_state(config, store)).dump(),
            R"({"access_token":"a1","refresh_token":"r1","user_email":"u@x","user_name":"Ann"})");

  // An empty name deletes its item.
  auto renamed = auth_state_from_json(nlohmann::json::array({"a2", "r2", "u@x", ""}));
  ASSERT_TRUE(renamed);
  ASSERT_TRUE(store_secure_auth_state(config, store, *renamed));
  EXPECT_EQ(load_secure_auth_state(config, store)->user_name, std::nullopt);

  ASSERT_TRUE(clear_secure_auth_state(config, store));
  EXPECT_TRUE(store.items.empty());
  // Clearing an already empty store still succeeds.
  ASSERT_TRUE(clear_secure_auth_state(config, store));
}

TEST(SecureStore, AFailingThirdWriteKeepsTheFirstTwoAndTheOldRest) {
  FakeCredentials store;
  ASSERT_TRUE(store_secure_auth_state(config, store, {"a1", "r1", "u1", "n1"}));
  // Resets the write count so the failure hits the third write of the next store call.
  store.writes = 0;
  store.fail_on_write = 3;
  auto r = store_secure_auth_state(config, store, {"a2", "r2", "u2", "n2"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the credential store is locked");
  auto now = *load_secure_auth_state(config, store);
  // Access and refresh tokens were written first, so they hold the new values; email failed and
  // name was never reached, so both keep the old ones.
  EXPECT_EQ(now.access_token, "a2");
  EXPECT_EQ(now.refresh_token, "r2");
  EXPECT_EQ(now.user_email, "u1");
  EXPECT_EQ(now.user_name, "n1");
}

TEST(SecureStore, MalformedStatesAreRefused) {
  // Refused: a bare string, an array of the wrong length, a non-string value, and an array of
  // numbers.
  for (const auto& bad : {nlohmann::json("text"), nlohmann::json::array({"a", "b"}),
                          nlohmann::json{{"access_token", 5}}, nlohmann::json::array({1, 2, 3, 4})}) {
    EXPECT_FALSE(auth_state_from_json(bad)) << bad.dump();
  }
}
