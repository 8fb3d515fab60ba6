/*
 * Runs a Manager against a scripted HTTP engine on a loopback port and checks the whole exchange:
 * the request that goes out, the state read from the reply and the text of a failure. Tests that
 * need an engine make their own, point a manager at its port and use answer() to set the reply
 * before the next call. The refused connection is tested with a port on which nothing listens.
 */
#include "screenpipe/local_api.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "screenpipe/manager.h"
#include "support/fake_engine_process.h"
#include "support/scripted_local_api.h"

namespace framewell::screenpipe {
namespace {

// The session's keys stand as b, then a, so a state that is read and written again shows whether
// they were sorted.
constexpr const char* kFullState =
    R"({"active":true,"intervalMs":1000,"session":{"b":1,"a":2},"elapsedSecs":5,)"
    R"("remainingSecs":7195,"defaultMode":"timer","meeting":false})";

// The engine answers the full state unless a case says otherwise.
class ScriptedEngine : public support::ScriptedLocalApi {
 public:
  // Set in the constructor, so a test that does not call answer() still gets a valid state.
  ScriptedEngine() { answer(200, kFullState); }
};

// The manager is left Stopped, which is enough here: its local API calls use the port and the key
// and do not look at the status.
std::shared_ptr<Manager> manager_on(std::uint16_t port) {
  SupervisorServices services;
  services.config.port = port;
  return Manager::with_runtime({}, false, std::move(services));
}

TEST(LocalApi, RepliesAreReadAsTheEngineStates) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expected;  // the state's JSON, or the failure text
  };
  // A missing elapsedSecs and a null remainingSecs both come back as null, and the extra key "x"
  // is dropped. The failure texts end with the engine's own body, so a 500 without one ends in a
  // colon and a space.
  const Case cases[] = {
      {"full state, session keys sorted", 200, kFullState,
       R"({"active":true,"intervalMs":1000,"session":{"a":2,"b":1},"elapsedSecs":5,)"
       R"("remainingSecs":7195,"defaultMode":"timer","meeting":false})"},
      {"nulls and an extra key", 200,
       R"({"active":false,"intervalMs":0,"remainingSecs":null,"defaultMode":"m","x":1})",
       R"({"active":false,"intervalMs":0,"session":null,"elapsedSecs":null,)"
       R"("remainingSecs":null,"defaultMode":"m","meeting":null})"},
      {"trailing white space", 200, std::string(kFullState) + " \n", ""},
      {"401", 401, "unauthorized",
       "Screenpipe API GET /capture/hd failed with 401 Unauthorized: unauthorized"},
      {"500 without a body", 500, "",
       "Screenpipe API GET /capture/hd failed with 500 Internal Server Error: "},
  };
  ScriptedEngine engine;
  auto manager = manager_on(engine.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.answer(c.status, c.body);
    auto state = manager->hd_state();
    if (c.status == 200) {
      ASSERT_TRUE(state) << state.error();
      // An empty expected text on a 200 means that only the successful reading is checked.
      if (!c.expected.empty()) {
        EXPECT_EQ(json::dump_compact(to_json_value(*state)), c.expected);
      }
    } else {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error(), c.expected);
    }
  }
}

TEST(LocalApi, MalformedStatesAreInvalid) {
  // In turn: no text, null instead of an object, a missing defaultMode, a negative and a
  // fractional number where an unsigned integer is needed, a text for a boolean, a repeated key,
  // and text after the closing brace. White space after the brace is accepted, as the test above
  // shows.
  const char* bodies[] = {
      "",
      "null",
      R"({"active":true,"intervalMs":1000})",
      R"({"active":true,"intervalMs":1000,"defaultMode":"m","remainingSecs":-1})",
      R"({"active":true,"intervalMs":1000,"defaultMode":"m","remainingSecs":1.5})",
      R"({"active":"yes","intervalMs":1000,"defaultMode":"m"})",
      R"({"active":true,"active":true,"intervalMs":1000,"defaultMode":"m"})",
      R"({"active":true,"intervalMs":1000,"defaultMode":"m"} x)",
  };
  ScriptedEngine engine;
  auto manager = manager_on(engine.port());
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    engine.answer(200, body);
    auto state = manager->hd_state();
    ASSERT_FALSE(state);
    // Only the prefix is compared, because what follows is the wording of the parser or the field
    // reader.
    EXPECT_TRUE(state.error().starts_with("Screenpipe API response from /capture/hd was invalid: "))
        << state.error();
  }
}

TEST(LocalApi, RequestsCarryTheKeyAndABodyOnlyWhenGiven) {
  ScriptedEngine engine;
  auto manager = manager_on(engine.port());
  ASSERT_TRUE(manager->hd_state());
  // The keys are given with durationSecs first but are sent sorted, which the body comparison
  // below relies on.
  ASSERT_TRUE(manager->local_api_hd_state(
      "POST", "/capture/hd/start",
      json::Json{{"durationSecs", 7200}, {"boundTo", "timer"}, {"allowSoftwareEncoder", false}}));
  // The scripted engine gives the same answer on this path, and the generic call returns it as
  // plain JSON without building an HdState.
  auto generic = manager->local_api_json("GET", "/health", std::nullopt);
  ASSERT_TRUE(generic);
  EXPECT_EQ((*generic)["defaultMode"], "timer");

  const auto seen = engine.seen();
  // Requests are indexed below in the order of the three calls, so the count has to be right
  // before any is looked at.
  ASSERT_EQ(seen.size(), 3u);
  const std::string bearer = "Bearer " + manager->local_api_key();
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/capture/hd");
  EXPECT_EQ(seen[0].authorization, bearer);
  EXPECT_FALSE(seen[0].has_content_type);
  EXPECT_TRUE(seen[0].body.empty());
  EXPECT_EQ(seen[1].authorization, bearer);
  EXPECT_EQ(seen[1].content_type, "application/json");
  EXPECT_EQ(seen[1].body,
            R"({"allowSoftwareEncoder":false,"boundTo":"timer","durationSecs":7200})");
}

TEST(LocalApi, NothingListeningFailsAtOnceWithoutTheAddress) {
  // Nothing listens on this port, so the connection is refused and no HTTP reply exists.
  const auto port = support::unused_loopback_port();
  auto manager = manager_on(port);
  auto state = manager->hd_state();
  ASSERT_FALSE(state);
  // A refused connection is an answer: the call does not wait for its limit, even a long one.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(
      manager->local_api_hd_state("GET", "/capture/hd", std::nullopt, std::chrono::seconds(60)));
  // A call that waited for its limit would take 60 s; the bound of 30 s tells the two apart and
  // leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_TRUE(state.error().starts_with("Screenpipe API request to /capture/hd failed: "))
      << state.error();
  // The client's own message can name the port, so this fails if the endpoint is not replaced
  // before the text is returned.
  EXPECT_EQ(state.error().find(std::to_string(port)), std::string::npos);
  EXPECT_EQ(state.error().find(manager->local_api_key()), std::string::npos);
}

}  // namespace
}  // namespace framewell::screenpipe
