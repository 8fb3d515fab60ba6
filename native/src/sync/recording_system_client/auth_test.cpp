/*
 * Checks the token cell through `get`, `set` and `clear` alone: when the session id is kept or
 * renewed, that copied handles reach one cell, and that a read under concurrent writes does not
 * mix two users. Session ids are random, so they are compared with the previous id and not with
 * fixed text. Each test builds its own state, so the order of the tests does not matter.
 */
#include "sync/recording_system_client/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace framewell::sync::auth {
namespace {

TEST(SyncAuthState, StartsEmptyAndClearOnEmptyStaysEmpty) {
  SyncAuthState state;
  EXPECT_EQ(state.get(), std::nullopt);
  state.clear();
  EXPECT_EQ(state.get(), std::nullopt);
}

TEST(SyncAuthState, SessionIdFollowsTheUser) {
  struct Step {
    enum { set, clear } action;
    const char* user_id;
    // Whether the session id after this step equals the one before it.
    bool keeps_session;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"refresh of the same user keeps it", {{Step::set, "u1", false}, {Step::set, "u1", true}}},
      {"another user renews it", {{Step::set, "u1", false}, {Step::set, "u2", false}}},
      {"user ids differing in case are different users",
       {{Step::set, "user", false}, {Step::set, "User", false}}},
      {"same user after a clear renews it",
       {{Step::set, "u1", false}, {Step::clear, "", false}, {Step::set, "u1", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncAuthState state;
    // Empty until the first `set`, and an empty optional equals no string, so a first step must
    // expect false. A clear step leaves it alone, so after set, clear, set the new id is compared
    // with the one before the clear.
    std::optional<std::string> last_session;
    int token_number = 0;
    for (const Step& step : c.steps) {
      if (step.action == Step::clear) {
        state.clear();
        EXPECT_EQ(state.get(), std::nullopt);
        continue;
      }
      std::string token = "access-token-" + std::to_string(++token_number);
      state.set(token, step.user_id);
      auto tokens = state.get();
      ASSERT_TRUE(tokens.has_value());
      EXPECT_EQ(tokens->access_token, token);
      EXPECT_EQ(tokens->user_id, step.user_id);
      // The text form of a UUID: 32 hex digits and 4 hyphens.
      EXPECT_EQ(tokens->auth_session_id.size(), 36u);
      EXPECT_EQ(last_session == tokens->auth_session_id, step.keeps_session);
      last_session = tokens->auth_session_id;
    }
  }
}

TEST(SyncAuthState, CopiesShareTheCell) {
  SyncAuthState state;
  SyncAuthState copy = state;
  copy.set("token-abcdefgh", "u1");
  ASSERT_TRUE(state.get().has_value());
  EXPECT_EQ(state.get()->access_token, "token-abcdefgh");
  state.clear();
  EXPECT_EQ(copy.get(), std::nullopt);
}

TEST(SyncAuthState, ReadersSeeWholeTokensWhileWritersReplaceThem) {
  SyncAuthState state;
  // Set before the writer starts, so that even the first read finds tokens.
  state.set("token-a", "user-a");
  std::atomic<bool> stop = false;
  std::jthread writer([&] {
    for (int i = 0; !stop; ++i) {
      if (i % 2 == 0) {
        state.set("token-a", "user-a");
      } else {
        state.set("token-b", "user-b");
      }
    }
  });
  for (int i = 0; i < 20000; ++i) {
    auto tokens = state.get();
    ASSERT_TRUE(tokens.has_value());
    // Never a mixture of two hand-overs.
    EXPECT_EQ(tokens->access_token.back(), tokens->user_id.back());
  }
  stop = true;
}

}  // namespace
}  // namespace framewell::sync::auth
