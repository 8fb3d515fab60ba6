#include "support/fake_workspace_server_workday.h"

#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/fake_workspace_server.h"

namespace framewell::test_support {
namespace {

using json = nlohmann::json;

class FakeWorkdayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.is_listening());
    server.workday().seed({{"time_scale", 1000.0}});
  }

  json post(const std::string& endpoint, const json& body, int expected = 200) {
    auto reply =
        client.Post("/api/framewell/workspace/" + endpoint, body.dump(), "application/json");
    EXPECT_TRUE(reply);
    if (!reply) return nullptr;
    EXPECT_EQ(reply->status, expected) << reply->body;
    return json::parse(reply->body);
  }

  FakeWorkspaceServer server;
  httplib::Client client{server.base_url()};
};

TEST_F(FakeWorkdayTest, ServesNothingUntilSeeded) {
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
  EXPECT_EQ(day["tasks"].size(), 2u);
  EXPECT_EQ(day["archived_tasks"][0]["id"], id);
  post("tasks", {{"action", "restore"}, {"task_id", id}});
  EXPECT_EQ(post("bootstrap", json::object())["tasks"].size(), 3u);
  post("tasks", {{"action", "rename"}, {"task_id", "missing"}, {"title", "x"}}, 404);
}

TEST_F(FakeWorkdayTest, AQueuedReplyStillComesFirstAndARemoteClockOutEndsTheShift) {
  auto started = post("shift", {{"action", "clock_in"}, {"team_id", "team-1"}});
  server.enqueue_reply("/api/framewell/workspace/shift",
                       ScriptedReply::json(503, R"({"error":"maintenance"})"));
  post("shift", {{"action", "review"}, {"session_id", started["active_shift"]["session_id"]}}, 503);
  EXPECT_TRUE(server.workday().end_shift_remotely());
  EXPECT_TRUE(post("bootstrap", json::object())["active_shift"].is_null());
  EXPECT_FALSE(server.workday().end_shift_remotely());
}

}  // namespace
}  // namespace framewell::test_support
