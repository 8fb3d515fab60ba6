/*
 * Exercises the workspace commands with a signed-in sync manager, a scripted server and a sink
 * that records the events meant for the page. A command's body goes through the manager's client
 * to the server, and the tests compare what arrived, what was returned and which events were sent.
 * Clock-in gets most of the attention: the readiness check before it, the version added to it and
 * the handling of a link's token. The token tests also use process-wide logging state, which their
 * fixture sets up and clears again.
 */
#include "commands/workspace.h"

#include <gtest/gtest.h>

#include <functional>

#include "cloud_logs/cloud_logs.h"
#include "cloud_logs/redaction.h"
#include "commands/workspace_clock_in.h"
#include "deep_link/auth.h"
#include "support/fake_workspace_server.h"
#include "support/logger_cell.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"
#include "support/test_engine_services.h"

namespace framewell::commands::workspace {
namespace {

using test_support::FakeWorkspaceServer;
using test_support::ScriptedReply;

std::string endpoint(std::string_view path) {
  return "/api/framewell/workspace/" + std::string(path);
}

// Counts the readiness checks and lets a test change state while one is running.
class CountingReadiness final : public screenpipe::RecordingReadiness {
 public:
  void check_recording_readiness() override {
    ++checks;
    // The hook is optional, and calling an empty std::function would throw.
    if (during_check) during_check();
  }
  int checks = 0;
  std::function<void()> during_check;
};

class WorkspaceCommandsTest : public support::TempHomeTest {
 protected:
  // The manager is created in the body, not in the initializer list, because by then `server_` and
  // `parts_` both exist, whatever their order of declaration.
  WorkspaceCommandsTest() {
    manager_ =
        sync::SyncManager::with_runtime(sync::types::PersistedSyncState{}, {}, parts_.services());
    auto client = sync::WorkspaceSync::create(server_.base_url(), "api-key-for-tests");
    // EXPECT is used because ASSERT returns from the function, which GoogleTest does not support
    // in a constructor; the `if` then keeps a failed client from being dereferenced.
    EXPECT_TRUE(client.has_value());
    if (client) manager_->engine->client.set(*client);
    manager_->auth.set("access-token-for-tests", "user-1");
  }

  // Takes the whole argument object as JSON text, with the payload under `body`.
  Result<json::Json> shift(const std::string& arguments) {
    return workspace_shift(events_, *manager_, readiness_, json::Json::parse(arguments));
  }

  // Declared before `manager_` so that it is destroyed after it: the manager was built from its
  // services.
  support::TestEngineParts parts_;
  std::shared_ptr<sync::SyncManager> manager_;
  FakeWorkspaceServer server_;
  support::RecordingEventSink events_;
  CountingReadiness readiness_;
};

// The action must be the string "clock_in" in exactly this case. A version sent by the page is
// overwritten, so 1.0.0 becomes 11.4.0, while any other body comes back as it was, even one that
// is no object.
TEST(ShiftPayload, AddsTheRecorderVersionOnlyToClockIn) {
  struct Case {
    const char* name;
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {"clock-in", R"({"action":"clock_in","team_id":"t"})",
       R"({"action":"clock_in","recorder_version":"11.4.0","team_id":"t"})"},
      {"existing version replaced", R"({"action":"clock_in","recorder_version":"1.0.0"})",
       R"({"action":"clock_in","recorder_version":"11.4.0"})"},
      {"other action", R"({"action":"clock_out"})", R"({"action":"clock_out"})"},
      {"action in capitals", R"({"action":"CLOCK_IN"})", R"({"action":"CLOCK_IN"})"},
      {"action that is no string", R"({"action":5})", R"({"action":5})"},
      {"no action", R"({"recorder_version":"x"})", R"({"recorder_version":"x"})"},
      {"not an object", R"(["clock_in"])", R"(["clock_in"])"},
      {"null", "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as parsed values, so the order of the keys does not count here; the next test
    // checks the text that is sent.
    EXPECT_EQ(shift_payload(json::Json::parse(c.body)), json::Json::parse(c.expected));
  }
}

// Sorting reaches into nested objects and into arrays of objects: `z`,`a` arrives as `a`,`z` and
// `y`,`b` as `b`,`y`.
TEST_F(WorkspaceCommandsTest, ClockInArrivesWithSortedKeysAndTheRecorderVersion) {
  auto result = shift(R"({"body":{"zone":"UTC","action":"clock_in","recorder_version":"0.1",)"
                      R"("meta":{"z":1,"a":[{"y":2,"b":3}]}}})");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(readiness_.checks, 1);

  auto requests = server_.requests_to(endpoint("shift"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"action":"clock_in","meta":{"a":[{"b":3,"y":2}],"z":1},)"
                              R"("recorder_version":"11.4.0","zone":"UTC"})");
}

// The hook signs out and in again with the same token and user, so comparing those two values
// would miss the change. The command has to notice that the session was replaced while the check
// ran.
TEST_F(WorkspaceCommandsTest, ClockInRefusedWhenTheAccountChangedDuringTheCheck) {
  readiness_.during_check = [this] {
    manager_->auth.clear();
    manager_->auth.set("access-token-for-tests", "user-1");
  };
  auto result = shift(R"({"body":{"action":"clock_in"}})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The signed-in account changed during recording checks. Try again.");
  // The refusal comes before the POST, so the server never sees a clock-in from the earlier
  // session.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(WorkspaceCommandsTest, OtherShiftActionsSkipTheReadinessCheck) {
  auto result = shift(R"({"body":{"action":"clock_out"}})");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(readiness_.checks, 0);
  auto requests = server_.requests_to(endpoint("shift"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"action":"clock_out"})");
}

TEST_F(WorkspaceCommandsTest, EachCommandPostsToItsPathAndRepliesWithTheServersValue) {
  using Command = std::function<Result<json::Json>(const json::Json&)>;
  struct Case {
    const char* path;
    Command command;
  };
  // The lambdas give the commands one signature, since the shift command also needs the readiness
  // object.
  const Case cases[] = {
      {"bootstrap",
       [&](const json::Json& a) { return workspace_bootstrap(events_, *manager_, a); }},
      {"tasks", [&](const json::Json& a) { return workspace_tasks(events_, *manager_, a); }},
      {"report", [&](const json::Json& a) { return workspace_report(events_, *manager_, a); }},
      {"schedules",
       [&](const json::Json& a) { return workspace_schedules(events_, *manager_, a); }},
      {"shift",
       [&](const json::Json& a) { return workspace_shift(events_, *manager_, readiness_, a); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each reply carries the path it was queued for, so an answer from another endpoint would not
    // match.
    server_.enqueue_reply(endpoint(c.path),
                          ScriptedReply::json(200, R"({"path":")" + std::string(c.path) + "\"}"));
    // A `body` that is present but null is valid and is posted as the text "null"; only a missing
    // key is refused, as checked further down.
    auto result = c.command(json::Json{{"body", nullptr}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (json::Json{{"path", c.path}}));
    auto requests = server_.requests_to(endpoint(c.path));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "null");

    auto missing = c.command(json::Json::object());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("command workspace_")) << missing.error();
    EXPECT_TRUE(missing.error().ends_with(" missing required key body")) << missing.error();
  }
  // One request per row: the calls without a body failed before they sent anything.
  EXPECT_EQ(server_.requests().size(), std::size(cases));
}

// A 401 does two things: the error gets the AUTH_EXPIRED prefix and one event without a payload
// goes to the page.
TEST_F(WorkspaceCommandsTest, ExpiredSessionTellsThePage) {
  server_.enqueue_reply(endpoint("tasks"), ScriptedReply::json(401, R"({"error":"expired"})"));
  auto result = workspace_tasks(events_, *manager_, json::Json{{"body", json::Json::object()}});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("AUTH_EXPIRED: ")) << result.error();
  ASSERT_EQ(events_.events().size(), 1u);
  EXPECT_EQ(events_.events()[0].name, "sync-auth-expired");
  EXPECT_TRUE(events_.events()[0].payload.is_null());

  // The clock-in path tells the page too.
  server_.enqueue_reply(endpoint("shift"), ScriptedReply::text(401, ""));
  auto clock_in = shift(R"({"body":{"action":"clock_in"}})");
  ASSERT_FALSE(clock_in);
  // An empty body is replaced by a fixed text, so the error never ends after the prefix.
  EXPECT_EQ(clock_in.error(), "AUTH_EXPIRED: <empty response>");
  EXPECT_EQ(events_.count("sync-auth-expired"), 2u);

  // Other refusals tell the page nothing.
  server_.enqueue_reply(endpoint("report"), ScriptedReply::json(403, "{}"));
  // The 403 fails the command too, but the event count stays at the two that the 401 replies
  // caused.
  ASSERT_FALSE(workspace_report(events_, *manager_, json::Json{{"body", nullptr}}));
  EXPECT_EQ(events_.events().size(), 2u);
  // Sync status is left alone.
  EXPECT_EQ(manager_->engine->get_status(), sync::SyncStatus(sync::SyncStatusKind::Disabled));
}

// A clock-in link names the signed-in worker and carries a token; any web page can send one.
// Its token becomes a word the logs hide only once the server took it for a clock-in.
class ClockInSecretsTest : public WorkspaceCommandsTest {
 protected:
  // Runs after the base fixture's constructor. The cell is emptied before installing, so a logger
  // left there by an earlier test cannot get in the way.
  ClockInSecretsTest() {
    support::empty_logger_cell();
    EXPECT_TRUE(cloud_logs::install_logger(cloud_logger_));
    cloud_logs::set_user(kUser);
  }
  // The user and the logger outlive a test because they are process-wide, so both are cleared for
  // the tests that follow.
  ~ClockInSecretsTest() override {
    cloud_logs::set_user(std::nullopt);
    support::empty_logger_cell();
  }

  // The link arrives, the page takes it and clocks in with its token, as the page does.
  Result<json::Json> clock_in_from_link(const std::string& token) {
    // The token goes into the link without any escaping, so callers must pass one made of
    // characters that are plain in a query, such as letters and hyphens.
    auto request = deep_link_auth::parse_workspace_clock_in(
        "velto-recorder://clock-in?token=" + token + "&user_id=" + kUser + "&team_id=" + kTeam);
    EXPECT_TRUE(request.has_value());
    if (request) pending_.replace(*request);
    auto taken = take_workspace_clock_in(pending_);
    // EXPECT again, because ASSERT cannot be used in a function that returns a value; the `&&`
    // keeps a failed result from being dereferenced.
    EXPECT_TRUE(taken && (*taken)["token"] == token);
    // Taking it decides nothing yet.
    EXPECT_EQ(cloud_logs::redact::redact_message(token), token);
    return shift(json::dump_compact(json::Json{{"body",
                                                {{"action", "clock_in"},
                                                 {"team_id", kTeam},
                                                 {std::string(CLOCK_IN_TOKEN_FIELD), token}}}}));
  }

  static constexpr const char* kUser = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  static constexpr const char* kTeam = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11";
  WorkspaceClockIn pending_;
  std::shared_ptr<cloud_logs::CloudLogs> cloud_logger_ = std::make_shared<cloud_logs::CloudLogs>(
      "/tmp/cloud-logs.failures", "run-id",
      std::make_shared<cloud_logs::QueueChannel>(cloud_logs::QUEUE_COMMAND_CAPACITY),
      std::make_shared<std::atomic<std::uint64_t>>(0));
};

// The forged token is an ordinary word from log lines. Were it remembered in spite of the 403,
// each later message with that word would be masked.
TEST_F(ClockInSecretsTest, AForgedLinksTokenThatTheServerRefusesLeavesTheLogsAlone) {
  server_.enqueue_reply(endpoint("shift"),
                        ScriptedReply::json(403, R"({"error":"invalid clock-in token"})"));
  ASSERT_FALSE(clock_in_from_link("Screenpipe"));
  // Shows that the clock-in did reach the server, so the failure is the server's refusal and not a
  // local one.
  ASSERT_EQ(server_.requests_to(endpoint("shift")).size(), 1u);
  EXPECT_EQ(cloud_logs::redact::redact_message("Screenpipe health check failed"),
            "Screenpipe health check failed");
}

// The 200 is what puts the token on the list. Only the token is replaced, and the words around it
// stay.
TEST_F(ClockInSecretsTest, AnAcceptedLinksTokenIsHiddenFromThenOn) {
  server_.enqueue_reply(endpoint("shift"),
                        ScriptedReply::json(200, R"({"active_shift":{"session_id":7}})"));
  ASSERT_TRUE(clock_in_from_link("CLOCKIN-token-accepted"));
  EXPECT_EQ(cloud_logs::redact::redact_message("used CLOCKIN-token-accepted today"),
            "used [REDACTED] today");

  // A clock-in without a link's token, or whose token is no text, adds nothing.
  for (const char* body :
       {R"({"action":"clock_in"})", R"({"action":"clock_in","clock_in_token":12345678901})"}) {
    remember_accepted_clock_in_token(json::Json::parse(body));
  }
  // The number in the second body would be masked here if it had been turned into text and
  // remembered.
  EXPECT_EQ(cloud_logs::redact::redact_message("12345678901"), "12345678901");
}

TEST(WorkspaceResult, EmitsOnlyForAuthExpiredFailures) {
  struct Case {
    const char* name;
    Result<json::Json> result;
    std::size_t events;
  };
  // The error has to begin with "AUTH_EXPIRED:", in capitals and with the colon; the blank after
  // it is not needed. A success never sends the event, even when its value contains that text.
  const Case cases[] = {
      {"auth expired", fail("AUTH_EXPIRED: x"), 1},
      {"prefix without blank", fail("AUTH_EXPIRED:"), 1},
      {"prefix elsewhere", fail("500: AUTH_EXPIRED: x"), 0},
      {"lower case", fail("auth_expired: x"), 0},
      {"time-out", fail("WORKSPACE_TIMEOUT: Workspace request timed out: x"), 0},
      {"success", json::Json{{"AUTH_EXPIRED:", 1}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each row, so every count starts at zero.
    support::RecordingEventSink events;
    auto out = workspace_result(events, c.result);
    // The result comes back unchanged in every row; the event is only a side effect.
    EXPECT_EQ(out, c.result);
    EXPECT_EQ(events.count("sync-auth-expired"), c.events);
  }
}

}  // namespace
}  // namespace framewell::commands::workspace
