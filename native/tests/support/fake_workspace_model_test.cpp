/*
 * Exercises the workspace model over HTTP through a running FakeWorkspaceServer, so the server's
 * routing is tested along with the state changes. The fixture seeds the same workspace before each
 * test; most tests then clock in and pass the returned session id to later requests. Since the
 * clocks are real, elapsed time is checked against lower bounds, not exact values. The last test
 * starts its own server with control routes on and does the seeding and ending by request.
 */
#include "support/fake_workspace_model.h"

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/fake_workspace_server.h"

namespace framewell::test_support {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kBootstrap = "/api/framewell/workspace/bootstrap";
constexpr std::string_view kShift = "/api/framewell/workspace/shift";
constexpr std::string_view kTasks = "/api/framewell/workspace/tasks";

// team-a sets eod_report_required to false because a missing value would read as true, so a test
// can tell that the record was used. team-b exists to be refused at clock-in.
const json kWorkspace = {
    {"user_first_name", "Robin"},
    {"teams",
     {{{"id", "team-a"},
       {"name", "Support"},
       {"can_clock_in", true},
       {"eod_report_required", false}},
      {{"id", "team-b"}, {"name", "Closed"}, {"can_clock_in", false}}}},
    {"tasks",
     {{{"id", "task-1"}, {"team_id", "team-a"}, {"title", "Inbox"}, {"status", "PENDING"}},
      {{"id", "task-2"}, {"team_id", "team-a"}, {"title", "Calls"}, {"status", "PENDING"}}}}};

class FakeWorkspaceModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
    // against a server that did not start.
    ASSERT_TRUE(server.is_listening());
    server.seed_workspace(kWorkspace.dump());
  }

  // Posts and answers {status, parsed body}.
  std::pair<int, json> post(std::string_view path, const json& body) {
    auto reply = client.Post(std::string(path), body.dump(), "application/json");
    // ASSERT macros need a function returning void, so a failed request is recorded here and
    // reported as status 0, which matches no expected status.
    EXPECT_TRUE(reply);
    if (!reply) return {0, json()};
    return {reply->status, json::parse(reply->body)};
  }

  // Returns the id the server chose, so tests do not depend on its numbering. The model does not
  // read the timezone.
  long long clock_in() {
    auto [status, reply] = post(kShift, {{"action", "clock_in"},
                                         {"team_id", "team-a"},
                                         {"recorder_device_id", "device-1"},
                                         {"timezone", "UTC"}});
    EXPECT_EQ(status, 200) << reply.dump();
    return reply["active_shift"]["session_id"].get<long long>();
  }

  // Must be declared before `client`, whose initialiser asks it for the base URL; members are
  // built in declaration order.
  FakeWorkspaceServer server;
  httplib::Client client{server.base_url()};
};

TEST_F(FakeWorkspaceModelTest, BootstrapShowsTheSeededWorkspaceAndTheShiftOnceClockedIn) {
  auto [status, before] = post(kBootstrap, {{"timezone", "UTC"}});
  ASSERT_EQ(status, 200);
  EXPECT_EQ(before["user_first_name"], "Robin");
  // Compares whole records, so a field the model dropped or altered would show up.
  EXPECT_EQ(before["teams"], kWorkspace["teams"]);
  EXPECT_EQ(before["tasks"], kWorkspace["tasks"]);
  EXPECT_TRUE(before["active_shift"].is_null());
  EXPECT_TRUE(before["server_now"].get<std::string>().ends_with("Z"));

  long long session = clock_in();
  auto [_, after] = post(kBootstrap, {{"timezone", "UTC"}});
  const json& shift = after["active_shift"];
  EXPECT_EQ(shift["session_id"], session);
  EXPECT_EQ(shift["team_id"], "team-a");
  EXPECT_EQ(shift["recorder_device_id"], "device-1");
  EXPECT_EQ(shift["is_on_break"], false);
  EXPECT_GE(shift["elapsed_seconds"].get<long long>(), 0);
}

TEST_F(FakeWorkspaceModelTest, RefusesWhatTheServerWouldRefuse) {
  struct Case {
    const char* name;
    json body;
    int status;
  };
  // The cases need an open shift: without one, the second clock-in would succeed and end_break
  // would answer 404 instead of 409. session + 1 cannot match, as only one shift is open, and 61
  // is the first length above the limit.
  long long session = clock_in();
  const Case cases[] = {
      {"second clock-in", {{"action", "clock_in"}, {"team_id", "team-a"}}, 409},
      {"unknown session", {{"action", "review"}, {"session_id", session + 1}}, 404},
      {"end_break while working", {{"action", "end_break"}, {"session_id", session}}, 409},
      {"break too long",
       {{"action", "start_break"}, {"session_id", session}, {"duration_minutes", 61}},
       422},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(post(kShift, test.body).first, test.status);
  }
  // An open shift is refused with 409 before the team is looked at, so it has to end before team-b
  // can produce its 403.
  server.end_workspace_shift();
  EXPECT_EQ(post(kShift, {{"action", "clock_in"}, {"team_id", "team-b"}}).first, 403);
}

TEST_F(FakeWorkspaceModelTest, BreakRunsFromStartToDeadlineAndEndsOnResume) {
  long long session = clock_in();
  auto [status, started] =
      post(kShift, {{"action", "start_break"}, {"session_id", session}, {"duration_minutes", 15}});
  ASSERT_EQ(status, 200) << started.dump();
  EXPECT_EQ(started["is_on_break"], true);
  // Reads up to the whole seconds and ignores the fraction and the "Z"; timegm takes the fields as
  // UTC. The deadline is the start plus whole minutes, so both fractions are equal and the
  // difference is exactly 900.
  auto parse = [](const json& text) {
    std::tm at{};
    std::string value = text.get<std::string>();
    strptime(value.c_str(), "%Y-%m-%dT%H:%M:%S", &at);
    return timegm(&at);
  };
  EXPECT_EQ(parse(started["break_deadline_at"]) - parse(started["break_started_at"]), 15 * 60);

  auto [_, on_break] = post(kBootstrap, json::object());
  EXPECT_EQ(on_break["active_shift"]["is_on_break"], true);
  // The stored start must come back unchanged in a later reply, not be taken afresh for each
  // request.
  EXPECT_EQ(on_break["active_shift"]["break_started_at"], started["break_started_at"]);

  auto [ended_status, ended] = post(kShift, {{"action", "end_break"}, {"session_id", session}});
  ASSERT_EQ(ended_status, 200);
  EXPECT_EQ(ended["is_on_break"], false);
  EXPECT_TRUE(ended["break_deadline_at"].is_null());
}

TEST_F(FakeWorkspaceModelTest, TaskActivationTimesTheTaskAndMarksItOngoing) {
  long long session = clock_in();
  auto [status, activated] =
      post(kTasks, {{"action", "activate"}, {"task_id", "task-1"}, {"session_id", session}});
  ASSERT_EQ(status, 200) << activated.dump();
  EXPECT_EQ(activated["task"]["status"], "ONGOING");
  // Seconds are cut to whole numbers, so the wait has to pass 1000 ms for the task to show at
  // least 1. A slow machine only makes the figure larger.
  std::this_thread::sleep_for(1100ms);
  auto [_, review] = post(kShift, {{"action", "review"}, {"session_id", session}});
  EXPECT_EQ(review["current_task_id"], "task-1");
  // Only tasks that have been current during the shift are listed, so task-2 is absent.
  ASSERT_EQ(review["summary"]["tasks"].size(), 1u);
  EXPECT_EQ(review["summary"]["tasks"][0]["title"], "Inbox");
  EXPECT_GE(review["summary"]["tasks"][0]["seconds"].get<long long>(), 1);
  // Other task changes are not the model's: they keep the built-in reply.
  auto [other_status, other] = post(kTasks, {{"action", "rename"}, {"task_id", "task-1"}});
  EXPECT_EQ(other_status, 200);
  EXPECT_EQ(other, json::object());
}

TEST_F(FakeWorkspaceModelTest, AShiftEndedElsewhereLeavesTheBootstrapAndReviewsAsEnded) {
  long long session = clock_in();
  EXPECT_TRUE(server.end_workspace_shift());
  // The second call finds no open shift, which shows that the first one really closed it.
  EXPECT_FALSE(server.end_workspace_shift());
  auto [_, bootstrap] = post(kBootstrap, json::object());
  EXPECT_TRUE(bootstrap["active_shift"].is_null());
  auto [status, review] = post(kShift, {{"action", "review"}, {"session_id", session}});
  ASSERT_EQ(status, 200);
  EXPECT_TRUE(review["ended_at"].is_string());
  // Comes from team-a's record, read when the shift ended and kept with its summary.
  EXPECT_EQ(review["report_required"], false);
  EXPECT_TRUE(review["summary"].contains("total_seconds"));
}

TEST_F(FakeWorkspaceModelTest, ScriptedRepliesStillComeFirstAndResetTurnsTheModelOff) {
  // The queued reply is used up by one request; the next one reaches the model. After reset() the
  // same path gives the built-in empty object.
  server.enqueue_reply(kBootstrap, ScriptedReply::json(503, R"({"error":"maintenance"})"));
  EXPECT_EQ(post(kBootstrap, json::object()).first, 503);
  EXPECT_EQ(post(kBootstrap, json::object()).second["user_first_name"], "Robin");
  server.reset();
  EXPECT_EQ(post(kBootstrap, json::object()).second, json::object());
}

TEST(FakeWorkspaceModelControlRoutes, SeedAndEndTheShiftOverHttp) {
  FakeWorkspaceServerOptions options;
  options.control_routes = true;
  FakeWorkspaceServer server(options);
  ASSERT_TRUE(server.is_listening());
  httplib::Client client(server.base_url());
  auto seeded = client.Post("/__fake/workspace", kWorkspace.dump(), "application/json");
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->status, 200);
  // The refused body must leave the earlier seed in place, since the clock-in below still needs
  // team-a.
  EXPECT_EQ(client.Post("/__fake/workspace", "[1]", "application/json")->status, 400);
  // Nothing has clocked in yet, so there is no shift to end; the same call answers 200 once one is
  // open.
  EXPECT_EQ(client.Post("/__fake/workspace/end-shift", "", "application/json")->status, 409);
  auto started = client.Post(std::string(kShift), R"({"action":"clock_in","team_id":"team-a"})",
                             "application/json");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200);
  EXPECT_EQ(client.Post("/__fake/workspace/end-shift", "", "application/json")->status, 200);
  auto bootstrap = client.Post(std::string(kBootstrap), "{}", "application/json");
  EXPECT_TRUE(json::parse(bootstrap->body)["active_shift"].is_null());
  EXPECT_TRUE(server.requests_to("/__fake/workspace").empty()) << "control calls are not traffic";
}

}  // namespace
}  // namespace framewell::test_support
