/*
 * Plays a worker's day against the fake workspace server over HTTP and checks its replies, from
 * clock-in through tasks, breaks and the report to clock-out, with the refusals in between. The
 * fixture seeds a default day that runs 1000 times faster than real time, and tests that need
 * known teams and tasks reseed it from a fixed workspace. The server keeps its state between
 * posts, so the order of calls within a test matters: the session number answered by a clock-in is
 * passed on to later shift, task and report calls. The last test reaches the same day through the
 * server's control routes.
 */
#include "support/fake_workspace_server_workday.h"

#include <array>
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

using json = nlohmann::json;
using namespace std::chrono_literals;

// Two teams, one of which may not clock in, whose first does not ask for a report.
const json kWorkspace = {
    {"user_first_name", "Robin"},
    {"time_scale", 1000.0},
    {"teams",
     {{{"id", "team-a"},
       {"name", "Support"},
       {"can_clock_in", true},
       {"eod_report_required", false}},
      {{"id", "team-b"}, {"name", "Closed"}, {"can_clock_in", false}}}},
    {"tasks",
     {{{"id", "task-1"}, {"team_id", "team-a"}, {"title", "Inbox"}, {"status", "PENDING"}},
      {{"id", "task-2"}, {"team_id", "team-a"}, {"title", "Calls"}, {"status", "PENDING"}}}}};

class FakeWorkdayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.is_listening());
    // Only the speed is given, so teams and tasks take the defaults, which is where team-1 and
    // task-1 in the tests below come from. At this scale 20 real milliseconds count as 20 shift
    // seconds.
    server.workday().seed({{"time_scale", 1000.0}});
  }

  // Posts to a workspace endpoint, checks the status and answers the parsed body. A wrong status
  // is recorded but parsing still goes on, so refusals need a JSON body too; one that is not JSON
  // makes parse throw.
  json post(const std::string& endpoint, const json& body, int expected = 200) {
    auto reply =
        client.Post("/api/framewell/workspace/" + endpoint, body.dump(), "application/json");
    EXPECT_TRUE(reply);
    if (!reply) return nullptr;
    EXPECT_EQ(reply->status, expected) << reply->body;
    return json::parse(reply->body);
  }

  // Seeds kWorkspace and clocks in to its first team; answers the session.
  int clock_in_to_workspace() {
    server.workday().seed(kWorkspace);
    auto started = post("shift", {{"action", "clock_in"},
                                  {"team_id", "team-a"},
                                  {"recorder_device_id", "device-1"},
                                  {"timezone", "UTC"}});
    return started["active_shift"]["session_id"].get<int>();
  }

  // Declared before the client, whose initializer asks the server for its base URL; members are
  // built in this order.
  FakeWorkspaceServer server;
  httplib::Client client{server.base_url()};
};

TEST_F(FakeWorkdayTest, ServesNothingUntilSeeded) {
  // Undoes the seed from SetUp, so the bare {} below is the server's reply when the workday does
  // not answer.
  server.workday().reset();
  auto reply = client.Post("/api/framewell/workspace/bootstrap", "{}", "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{}");
}

TEST_F(FakeWorkdayTest, RunsAShiftFromClockInThroughThePublishedReport) {
  EXPECT_TRUE(post("bootstrap", {{"timezone", "UTC"}})["active_shift"].is_null());
  auto started =
      post("shift", {{"action", "clock_in"}, {"team_id", "team-1"}, {"recorder_device_id", "d1"}});
  int session = started["active_shift"]["session_id"];
  // The report lists tasks that were worked on, so one must be activated first: of the two default
  // tasks only task-1 turns up in the draft below.
  post("tasks", {{"action", "activate"}, {"task_id", "task-1"}, {"session_id", session}});
  EXPECT_EQ(post("bootstrap", json::object())["active_shift"]["current_task_id"], "task-1");

  auto draft = post("report", {{"action", "save_draft"}, {"session_id", session}})["report"];
  EXPECT_TRUE(draft["is_draft"]);
  ASSERT_EQ(draft["tasks"].size(), 1u);
  EXPECT_EQ(draft["tasks"][0]["id"], "task-1");
  EXPECT_EQ(post("report", {{"action", "save_draft"}, {"session_id", session}})["report"]["id"],
            draft["id"])
      << "a second creation returns the session's draft";

  draft["summary"] = json::array({"Inbox cleared"});
  post("report", {{"action", "save_draft"},
                  {"session_id", session},
                  {"report_id", draft["id"]},
                  {"report", draft}});
  auto published = post("report", {{"action", "publish"},
                                   {"session_id", session},
                                   {"report_id", draft["id"]},
                                   {"report", draft},
                                   {"send_email", true}});
  EXPECT_FALSE(published["report"]["is_draft"]);
  EXPECT_EQ(published["notification_status"], "queued");
  post("report",
       {{"action", "publish"},
        {"session_id", session},
        {"report_id", draft["id"]},
        {"report", draft},
        {"send_email", true}},
       409);

  // Publishing leaves the shift open, so the clock-out can follow it, and its reply carries the
  // edited summary.
  auto ended = post("shift", {{"action", "clock_out"}, {"session_id", session}});
  EXPECT_TRUE(ended["ended_at"].is_string());
  EXPECT_EQ(ended["report"]["summary"], json::array({"Inbox cleared"}));
  EXPECT_TRUE(post("bootstrap", json::object())["active_shift"].is_null());
  EXPECT_TRUE(
      post("shift", {{"action", "review"}, {"session_id", session}})["ended_at"].is_string());
}

TEST_F(FakeWorkdayTest, CreatesATaskOncePerRequestIdAndMovesTasksBetweenLists) {
  auto first = post(
      "tasks",
      {{"action", "create"}, {"request_id", "r1"}, {"team_id", "team-1"}, {"title", "Follow-ups"}});
  auto again = post(
      "tasks",
      {{"action", "create"}, {"request_id", "r1"}, {"team_id", "team-1"}, {"title", "Follow-ups"}});
  EXPECT_EQ(first["task"]["id"], again["task"]["id"]);
  std::string id = first["task"]["id"];
  EXPECT_EQ(post("tasks", {{"action", "complete"}, {"task_id", id}})["task"]["status"],
            "COMPLETED");
  EXPECT_EQ(post("tasks", {{"action", "reopen"}, {"task_id", id}})["task"]["status"], "PAUSED");
  post("tasks", {{"action", "archive"}, {"task_id", id}});
  auto day = post("bootstrap", json::object());
  // Two default tasks and the created one make three, less the archived one leaves two. Had the
  // repeated create added another task, this would be three.
  EXPECT_EQ(day["tasks"].size(), 2u);
  EXPECT_EQ(day["archived_tasks"][0]["id"], id);
  post("tasks", {{"action", "restore"}, {"task_id", id}});
  EXPECT_EQ(post("bootstrap", json::object())["tasks"].size(), 3u);
  post("tasks", {{"action", "rename"}, {"task_id", "missing"}, {"title", "x"}}, 404);
}

TEST_F(FakeWorkdayTest, AQueuedReplyStillComesFirstAndARemoteClockOutEndsTheShift) {
  auto started = post("shift", {{"action", "clock_in"}, {"team_id", "team-1"}});
  // Queued after the clock-in, which uses the same path and would otherwise have taken the 503
  // itself.
  server.enqueue_reply("/api/framewell/workspace/shift",
                       ScriptedReply::json(503, R"({"error":"maintenance"})"));
  post("shift", {{"action", "review"}, {"session_id", started["active_shift"]["session_id"]}}, 503);
  EXPECT_TRUE(server.workday().end_shift_remotely());
  EXPECT_TRUE(post("bootstrap", json::object())["active_shift"].is_null());
  EXPECT_FALSE(server.workday().end_shift_remotely());
}

TEST_F(FakeWorkdayTest, BootstrapShowsTheSeededWorkspaceAndTheShiftOnceClockedIn) {
  server.workday().seed(kWorkspace);
  auto before = post("bootstrap", {{"timezone", "UTC"}});
  EXPECT_EQ(before["user_first_name"], "Robin");
  EXPECT_EQ(before["teams"], kWorkspace["teams"]);
  EXPECT_EQ(before["tasks"], kWorkspace["tasks"]);
  EXPECT_TRUE(before["active_shift"].is_null());
  EXPECT_TRUE(before["server_now"].get<std::string>().ends_with("Z"));

  int session = clock_in_to_workspace();
  const json shift = post("bootstrap", {{"timezone", "UTC"}})["active_shift"];
  EXPECT_EQ(shift["session_id"], session);
  EXPECT_EQ(shift["team_id"], "team-a");
  EXPECT_EQ(shift["recorder_device_id"], "device-1");
  EXPECT_EQ(shift["is_on_break"], false);
  EXPECT_GE(shift["elapsed_seconds"].get<long>(), 0);
}

TEST_F(FakeWorkdayTest, RefusesWhatTheServerWould) {
  struct Case {
    const char* name;
    std::string endpoint;
    json body;
    int status;
  };
  int session = clock_in_to_workspace();
  // Refused requests must leave the shift as it is, so the cases share one session that stays open
  // and off break throughout. The length of 61 is one minute above the longest break allowed.
  const Case cases[] = {
      {"second clock-in", "shift", {{"action", "clock_in"}, {"team_id", "team-a"}}, 409},
      {"unknown session", "shift", {{"action", "review"}, {"session_id", session + 1}}, 404},
      {"end_break while working", "shift", {{"action", "end_break"}, {"session_id", session}}, 409},
      {"break too long",
       "shift",
       {{"action", "start_break"}, {"session_id", session}, {"duration_minutes", 61}},
       422},
      {"break without a length",
       "shift",
       {{"action", "start_break"}, {"session_id", session}},
       422},
      {"unknown task",
       "tasks",
       {{"action", "activate"}, {"task_id", "task-9"}, {"session_id", session}},
       404},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    post(test.endpoint, test.body, test.status);
  }

  post("shift", {{"action", "start_break"}, {"session_id", session}, {"duration_minutes", 5}});
  post("shift", {{"action", "start_break"}, {"session_id", session}, {"duration_minutes", 5}}, 409);
  post("tasks", {{"action", "activate"}, {"task_id", "task-1"}, {"session_id", session}}, 409);

  // A clock-in during an open shift is refused as a second one, so the shift ends first to leave
  // the team as the only ground for refusal.
  EXPECT_TRUE(server.workday().end_shift_remotely());
  post("shift", {{"action", "clock_in"}, {"team_id", "team-b"}}, 403);
  post("shift", {{"action", "clock_in"}, {"team_id", "team-z"}}, 403);
}

TEST_F(FakeWorkdayTest, BreakRunsFromStartToDeadlineAndEndsOnResume) {
  int session = clock_in_to_workspace();
  auto started =
      post("shift", {{"action", "start_break"}, {"session_id", session}, {"duration_minutes", 15}});
  EXPECT_EQ(started["is_on_break"], true);
  // Reads a stamp up to its whole seconds and ignores what follows, such as the Z. timegm takes
  // the fields as UTC, so the machine's time zone plays no part, and the zeroed tm covers the
  // fields strptime leaves alone.
  auto parse = [](const json& text) {
    std::tm at{};
    std::string value = text.get<std::string>();
    strptime(value.c_str(), "%Y-%m-%dT%H:%M:%S", &at);
    return timegm(&at);
  };
  // A 15-minute break puts 900 seconds between the two stamps, even at a time scale of 1000.
  EXPECT_EQ(parse(started["break_deadline_at"]) - parse(started["break_started_at"]), 15 * 60);

  const json on_break = post("bootstrap", json::object())["active_shift"];
  EXPECT_EQ(on_break["is_on_break"], true);
  EXPECT_EQ(on_break["break_started_at"], started["break_started_at"]);

  auto ended = post("shift", {{"action", "end_break"}, {"session_id", session}});
  EXPECT_EQ(ended["is_on_break"], false);
  // Looking up a missing key in a non-const JSON object inserts null, so the check below would
  // pass without the field; this one makes sure the server sent an explicit null.
  ASSERT_TRUE(ended.contains("break_deadline_at"));
  EXPECT_TRUE(ended["break_deadline_at"].is_null());
  EXPECT_EQ(post("bootstrap", json::object())["active_shift"]["is_on_break"], false);
}

TEST_F(FakeWorkdayTest, TaskActivationTimesTheTaskAndMarksItOngoing) {
  int session = clock_in_to_workspace();
  auto activated =
      post("tasks", {{"action", "activate"}, {"task_id", "task-1"}, {"session_id", session}});
  EXPECT_EQ(activated["task"]["status"], "ONGOING");
  // At 1000 times real speed, 20 ms are about 20 shift seconds, well above the one second asked
  // for below.
  std::this_thread::sleep_for(20ms);
  auto review = post("shift", {{"action", "review"}, {"session_id", session}});
  EXPECT_EQ(review["current_task_id"], "task-1");
  ASSERT_EQ(review["summary"]["tasks"].size(), 1u);
  EXPECT_EQ(review["summary"]["tasks"][0]["title"], "Inbox");
  EXPECT_GE(review["summary"]["tasks"][0]["seconds"].get<long>(), 1);

  // Switching pauses the task that ran.
  post("tasks", {{"action", "activate"}, {"task_id", "task-2"}, {"session_id", session}});
  auto day = post("bootstrap", json::object());
  EXPECT_EQ(day["tasks"][0]["status"], "PAUSED");
  EXPECT_EQ(day["tasks"][1]["status"], "ONGOING");
}

// A server answers with the clocks as they stand at the moment of the reply: the running task
// (or the running break) has its time up to now, not only what an earlier change settled.
TEST_F(FakeWorkdayTest, TheActiveShiftCountsTheRunningTaskOrBreakUpToTheReply) {
  struct Case {
    const char* name;
    bool on_break;
  };
  for (const Case& test : {Case{"working on a task", false}, Case{"on a break", true}}) {
    SCOPED_TRACE(test.name);
    int session = clock_in_to_workspace();
    // The task is activated in both rounds, so in the break round its clock has already started
    // and must then stand still.
    post("tasks", {{"action", "activate"}, {"task_id", "task-1"}, {"session_id", session}});
    if (test.on_break) {
      post("shift", {{"action", "start_break"}, {"session_id", session}, {"duration_minutes", 5}});
    }
    // Takes the three clocks from one reply, so they belong to the same moment: elapsed, break and
    // task-1, which counts as 0 when it has no entry.
    auto clocks = [&] {
      const json shift = post("bootstrap", json::object())["active_shift"];
      long task = 0;
      for (const auto& entry : shift["task_durations"]) {
        if (entry["task_id"] == "task-1") task = entry["seconds"].get<long>();
      }
      return std::array<long, 3>{shift["elapsed_seconds"].get<long>(),
                                 shift["break_seconds"].get<long>(), task};
    };
    // Two replies a few hundred shift seconds apart, with nothing changed in between.
    const auto first = clocks();
    // Polls until the shift clock has moved on by 300 seconds, about 0.3 real seconds at this
    // scale.
    auto second = clocks();
    while (second[0] < first[0] + 300) second = clocks();
    const long passed = second[0] - first[0];
    // Index 1 is the break and index 2 the task, so the two swap roles in the break round. If the
    // shift goes from 10 to 312 and the break from 8 to 310, passed and running are both 302 and
    // the task must have gained 0.
    const long running = test.on_break ? second[1] - first[1] : second[2] - first[2];
    const long stopped = test.on_break ? second[2] - first[2] : second[1] - first[1];
    // Times are read as whole seconds and the clocks start at different moments, so rounding can
    // make equal spans differ slightly; the tolerance of 2 allows for that.
    EXPECT_NEAR(running, passed, 2) << "the running clock stood still between the replies";
    EXPECT_EQ(stopped, 0) << "the other clock ran";
    // Time between the clock-in and the activation belongs to neither clock, so the sum may fall
    // short of the shift but not exceed it.
    EXPECT_LE(second[1] + second[2], second[0]) << "more time counted than the shift has";
    EXPECT_TRUE(server.workday().end_shift_remotely());
  }
}

TEST_F(FakeWorkdayTest, AShiftEndedElsewhereLeavesTheBootstrapAndReviewsAsEnded) {
  int session = clock_in_to_workspace();
  EXPECT_TRUE(server.workday().end_shift_remotely());
  EXPECT_FALSE(server.workday().end_shift_remotely());
  EXPECT_TRUE(post("bootstrap", json::object())["active_shift"].is_null());
  auto review = post("shift", {{"action", "review"}, {"session_id", session}});
  EXPECT_TRUE(review["ended_at"].is_string());
  EXPECT_EQ(review["report_required"], false);
  EXPECT_TRUE(review["summary"].contains("total_seconds"));
}

TEST_F(FakeWorkdayTest, ResetTurnsTheWorkdayOffAgain) {
  server.workday().seed(kWorkspace);
  EXPECT_EQ(post("bootstrap", json::object())["user_first_name"], "Robin");
  server.reset();
  EXPECT_EQ(post("bootstrap", json::object()), json::object());
}

TEST(FakeWorkdayControlRoutes, SeedAndEndTheShiftOverHttp) {
  // The control routes are switched on through options passed to the constructor, so this test
  // builds its own server instead of using the fixture's.
  FakeWorkspaceServerOptions options;
  options.control_routes = true;
  FakeWorkspaceServer server(options);
  ASSERT_TRUE(server.is_listening());
  httplib::Client client(server.base_url());
  auto seeded = client.Post("/__fake/workday", kWorkspace.dump(), "application/json");
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->status, 200);
  // A seed that is not an object is refused and the day seeded before stays in force, which the
  // clock-in to team-a below relies on.
  EXPECT_EQ(client.Post("/__fake/workday", "[1]", "application/json")->status, 400);
  // Answers the ended flag, or null when no reply came; null equals neither true nor false, so the
  // comparisons below fail then.
  auto end_shift = [&] {
    auto reply = client.Post("/__fake/workday/end-shift", "", "application/json");
    EXPECT_TRUE(reply);
    return reply ? json::parse(reply->body)["ended"] : json();
  };
  EXPECT_EQ(end_shift(), false) << "no shift is open yet";
  auto started = client.Post("/api/framewell/workspace/shift",
                             R"({"action":"clock_in","team_id":"team-a"})", "application/json");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200);
  EXPECT_EQ(end_shift(), true);
  auto bootstrap = client.Post("/api/framewell/workspace/bootstrap", "{}", "application/json");
  EXPECT_TRUE(json::parse(bootstrap->body)["active_shift"].is_null());
  EXPECT_TRUE(server.requests_to("/__fake/workday").empty()) << "control calls are not traffic";
}

}  // namespace
}  // namespace framewell::test_support
