/*
 * Runs workspace requests against local HTTP servers and checks what was sent, what came back and
 * what was logged. The fixture starts with neither client nor tokens, so a test calls init_client
 * and sign_in for the parts it needs, and leaving one out is how the missing-client and
 * missing-token paths are reached. Most requests go through the fixture's post; the clock-in cases
 * call post_work_management_after directly. A small socket server covers the one reply that the
 * scripted server is not used for, a body that stops halfway.
 */
#include "sync/engine/work_management.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/captured_logs.h"
#include "support/fake_workspace_server.h"
#include "support/temp_home.h"
#include "support/test_engine_services.h"
#include "sync/recording_system_client/work_management.h"

namespace framewell::sync {
namespace {

using namespace std::chrono_literals;
using observability::Level;
using test_support::FakeWorkspaceServer;
using test_support::ScriptedReply;

constexpr const char* kToken = "access-token-for-tests";
constexpr const char* kUser = "user-1";
constexpr const char* kApiKey = "api-key-for-tests";

std::string endpoint(std::string_view path) {
  return "/api/framewell/workspace/" + std::string(path);
}

// Accepts 36 characters with hyphens at 8, 13, 18 and 23 and lower-case hex digits elsewhere. An
// upper-case digit fails, and the version digit is not examined.
bool is_lower_uuid(const std::string& text) {
  static const std::string kHex = "0123456789abcdef";
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : kHex.find(text[i]) == std::string::npos) return false;
  }
  return true;
}

class WorkManagementTest : public support::TempHomeTest {
 protected:
  // The manager is built on the services of parts_, which is declared before it and therefore
  // destroyed after it.
  WorkManagementTest() {
    manager_ = SyncManager::with_runtime(types::PersistedSyncState{}, {}, parts_.services());
  }

  // A failed ASSERT returns from this helper alone; the calling test carries on with the client
  // unset.
  void init_client(const std::string& base_url) {
    auto client = WorkspaceSync::create(base_url, kApiKey);
    ASSERT_TRUE(client.has_value()) << client.error();
    manager_->engine->client.set(*client);
  }
  void sign_in() { manager_->auth.set(kToken, kUser); }

  // Passes no expected session id, so the changed-account check is off here; the clock-in test
  // covers it through post_work_management_after.
  Result<json::Json> post(std::string_view path, const json::Json& body,
                          std::chrono::milliseconds timeout = WORK_MANAGEMENT_TIMEOUT) {
    return post_work_management_for_session(*manager_, path, body, std::nullopt, timeout);
  }

  support::TestEngineParts parts_;
  std::shared_ptr<SyncManager> manager_;
  FakeWorkspaceServer server_;
  support::CapturedLogs logs_;
};

// Covers both halves of the classification: the path alone decides for "bootstrap", while "shift"
// and "schedules" also need the right action word. The rows with a numeric action, no action or a
// null body show the fallback word in the log, yet they stay actions because their path is not
// "bootstrap".
TEST_F(WorkManagementTest, PollsAndActionsAreLoggedApartAndBodiesPostedUnchanged) {
  init_client(server_.base_url());
  sign_in();
  struct Case {
    const char* name;
    const char* path;
    const char* body;
    const char* start_target;
    const char* start_message;
  };
  const Case cases[] = {
      {"bootstrap with only a time zone", "bootstrap", R"({"time_zone":"Europe/Berlin"})",
       "recorder_workspace_poll", "Workspace poll started: bootstrap/bootstrap"},
      {"bootstrap with an action is still a poll", "bootstrap", R"({"action":"save"})",
       "recorder_workspace_poll", "Workspace poll started: bootstrap/save"},
      {"shift review", "shift", R"({"action":"review"})", "recorder_workspace_poll",
       "Workspace poll started: shift/review"},
      {"shift break", "shift", R"({"action":"start_break"})", "framewell_poc_lib::sync",
       "Workspace action started: shift/start_break"},
      {"shift action is case-sensitive", "shift", R"({"action":"Review"})",
       "framewell_poc_lib::sync", "Workspace action started: shift/Review"},
      {"shift action that is no string", "shift", R"({"action":5})", "framewell_poc_lib::sync",
       "Workspace action started: shift/bootstrap"},
      {"schedules get", "schedules", R"({"action":"get"})", "recorder_workspace_poll",
       "Workspace poll started: schedules/get"},
      {"schedules save", "schedules", R"({"action":"save","week":[1,2]})",
       "framewell_poc_lib::sync", "Workspace action started: schedules/save"},
      {"tasks without action", "tasks", R"({"task_id":"t1","done":true})",
       "framewell_poc_lib::sync", "Workspace action started: tasks/bootstrap"},
      {"report with a null body", "report", "null", "framewell_poc_lib::sync",
       "Workspace action started: report/bootstrap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server forgets earlier requests, so one request is expected per case. The captured logs
    // are not cleared, so the case finds its own two records by starting at first_record.
    server_.reset();
    std::size_t first_record = logs_.records().size();
    auto body = json::Json::parse(c.body);
    auto result = post(c.path, body);
    ASSERT_TRUE(result) << result.error();

    auto requests = server_.requests_to(endpoint(c.path));
    ASSERT_EQ(requests.size(), 1u);
    // The body is compared with the compact dump of the parsed input, so the fallback action word
    // must not have been added to what is sent.
    EXPECT_EQ(requests[0].body, json::dump_compact(body));
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("x-api-key"), kApiKey);
    EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(requests[0].header_count("x-request-id"), 0u);

    auto records = logs_.records();
    ASSERT_EQ(records.size(), first_record + 2);
    EXPECT_EQ(records[first_record].level, Level::Debug);
    EXPECT_EQ(records[first_record].target, c.start_target);
    EXPECT_EQ(records[first_record].message, c.start_message);
    const auto& end = records[first_record + 1];
    EXPECT_EQ(end.level, Level::Debug);
    // The end line has the same target for polls and actions, unlike the start line checked above.
    EXPECT_EQ(end.target, "framewell_poc_lib::sync");
    // Takes what follows the first ": " of the start message: "Workspace poll started:
    // shift/review" gives "shift/review", which the end message must repeat.
    std::string path_action =
        std::string(c.start_message).substr(std::string(c.start_message).find(": ") + 2);
    // A duration of exactly 0 holds although a real request ran, because the engine reads its
    // clock from the test services and that clock must stand still here.
    EXPECT_EQ(end.message,
              "Workspace action finished: " + path_action + ", duration_ms=0, result=ok");
  }
}

// A 201 counts as success just like a 200, and the top-level value may be an array as well as an
// object. Nested values and an explicit null must survive the trip.
TEST_F(WorkManagementTest, ReplyIsHandedBackAsOneJsonValue) {
  init_client(server_.base_url());
  sign_in();
  server_.enqueue_reply(endpoint("bootstrap"),
                        ScriptedReply::json(200, R"({"teams":[{"id":"t","b":1,"a":2}],"x":null})"));
  auto result = post("bootstrap", json::Json::object());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, json::Json::parse(R"({"teams":[{"id":"t","b":1,"a":2}],"x":null})"));

  server_.enqueue_reply(endpoint("tasks"), ScriptedReply::json(201, "[1,\"two\"]"));
  auto list = post("tasks", json::Json::object());
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, json::Json::parse("[1,\"two\"]"));
}

// A 401 is reported as AUTH_EXPIRED in place of its number, while the 403 and 500 rows begin with
// the status. A success status is not enough by itself: an empty body, plain text or two JSON
// values in a row end as a parse failure.
TEST_F(WorkManagementTest, RefusedRepliesGiveTheirFailureTexts) {
  init_client(server_.base_url());
  sign_in();
  const std::string html = "<!DOCTYPE html><html><body>Internal error</body></html>";
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string expected_prefix;
    // True compares the whole text. False checks the prefix and that something follows it, since
    // the parser's wording is not fixed here.
    bool exact;
  };
  const Case cases[] = {
      {"401", ScriptedReply::json(401, R"({"error":"jwt expired"})"),
       "AUTH_EXPIRED: " +
           recording_system_client::summarize_error_body(R"({"error":"jwt expired"})"),
       true},
      {"401 with an empty body", ScriptedReply::text(401, ""), "AUTH_EXPIRED: <empty response>",
       true},
      {"500 with a markup page", ScriptedReply::text(500, html, "text/html"),
       "500: " + recording_system_client::summarize_error_body(html), true},
      {"403", ScriptedReply::json(403, R"({"error":"no"})"), R"(403: {"error":"no"})", true},
      {"204 with no body", ScriptedReply::text(204, ""),
       "Failed to parse Workspace response: ", false},
      {"200 that is no JSON", ScriptedReply::text(200, "ok"),
       "Failed to parse Workspace response: ", false},
      {"200 with two values", ScriptedReply::json(200, "{} {}"),
       "Failed to parse Workspace response: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.enqueue_reply(endpoint("report"), c.reply);
    auto result = post("report", json::Json::object());
    ASSERT_FALSE(result);
    if (c.exact) {
      EXPECT_EQ(result.error(), c.expected_prefix);
    } else {
      EXPECT_TRUE(result.error().starts_with(c.expected_prefix)) << result.error();
      EXPECT_GT(result.error().size(), c.expected_prefix.size()) << "the parser's reason";
    }
    auto records = logs_.records();
    ASSERT_FALSE(records.empty());
    // The start record comes first, so the last record is the failure's end line, raised to a
    // warning and carrying the same text the caller received.
    EXPECT_EQ(records.back().level, Level::Warn);
    EXPECT_EQ(records.back().message,
              "Workspace action failed: report/bootstrap, duration_ms=0, error=" + result.error());
  }
  // Never retried.
  EXPECT_EQ(server_.requests_to(endpoint("report")).size(), std::size(cases));
}

// Uses a 300 ms limit against a server that never answers, and measures with the real steady clock
// because the engine's test clock does not advance. Reaching the default 20 seconds would mean the
// caller's limit was ignored.
TEST_F(WorkManagementTest, StalledServerTimesOutWithItsOwnPrefix) {
  init_client(server_.base_url());
  sign_in();
  server_.enqueue_reply(endpoint("shift"), ScriptedReply::stall());

  auto started = std::chrono::steady_clock::now();
  auto result = post("shift", json::Json{{"action", "end_break"}}, 300ms);
  auto waited = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("WORKSPACE_TIMEOUT: Workspace request timed out: "))
      << result.error();
  // The given limit ended it, not the usual one. No lower bound: the transfer's own
  // clock may round its limit to a little less than this one measures.
  EXPECT_LT(waited, WORK_MANAGEMENT_TIMEOUT);
  EXPECT_EQ(server_.requests_to(endpoint("shift")).size(), 1u) << "not retried";
}

// A server that sends the reply's status line and headers at once, then part of the body,
// then nothing more: the limit must cover the reading of the body too.
class HalfBodyServer {
 public:
  // The address leaves the port at 0, so the system picks a free one and getsockname reads it back
  // for base_url. Listening begins before the thread starts, so a client that connects early waits
  // in the queue until accept runs.
  HalfBodyServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag is set first, then shutting down the listener releases an accept
  // that is still waiting for a client, and the join comes last. A std::thread destroyed while
  // still joinable would terminate the program.
  ~HalfBodyServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Serves a single connection. It reads until the blank line that ends the request's headers, so
  // the partial reply goes out after a whole request head has arrived.
  void serve() {
    int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    std::string received;
    char buffer[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
      ssize_t count = ::recv(connection, buffer, sizeof(buffer), 0);
      if (count <= 0) break;
      received.append(buffer, static_cast<std::size_t>(count));
    }
    // The header promises 100 bytes but the body holds 5, the characters {"a": and no more, so the
    // client keeps waiting for the other 95.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":";
    ::send(connection, head.data(), head.size(), MSG_NOSIGNAL);
    // Hold the connection open until the client gives up and closes it.
    while (!stopping_ && ::recv(connection, buffer, sizeof(buffer), 0) > 0) {
    }
    ::close(connection);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The status and headers arrive promptly, so a limit that covered just the wait for them would not
// fire. The prefix must match that of a server that never answers.
TEST_F(WorkManagementTest, BodyThatStopsHalfwayTimesOutWithItsOwnPrefix) {
  HalfBodyServer half_body;
  init_client(half_body.base_url());
  sign_in();

  auto result = post("tasks", json::Json::object(), 300ms);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("WORKSPACE_TIMEOUT: Workspace request timed out: "))
      << result.error();
}

// A lost reply fails the transfer without the time limit expiring, so it must get the network
// prefix and not the time-out one.
TEST_F(WorkManagementTest, TransportFailureIsANetworkError) {
  init_client(server_.base_url());
  sign_in();
  server_.enqueue_reply(endpoint("tasks"), ScriptedReply::applied_but_reply_lost());
  auto result = post("tasks", json::Json::object());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Network error calling Workspace: ")) << result.error();
}

// sign_in is left out on purpose. The token check comes before the code that logs and posts, hence
// no records and no requests. In the clock-in path it also comes before the readiness step, so the
// counter stays at 0.
TEST_F(WorkManagementTest, WithoutTokensNothingIsSentOrLogged) {
  init_client(server_.base_url());
  auto result = post("bootstrap", json::Json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Missing recorder authentication");

  int readiness_runs = 0;
  auto clock_in = post_work_management_after(*manager_, "shift", json::Json::object(),
                                             [&] { ++readiness_runs; });
  ASSERT_FALSE(clock_in);
  EXPECT_EQ(clock_in.error(), "Missing recorder authentication");
  EXPECT_EQ(readiness_runs, 0);

  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(logs_.records().empty());
}

// The start line is written before the client is looked up, so a missing client still leaves a
// matching pair of records, the second a warning.
TEST_F(WorkManagementTest, WithoutClientTheFailureIsLoggedAfterTheStart) {
  sign_in();
  auto result = post("tasks", json::Json{{"action", "complete"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Recorder sync is not initialized");
  auto records = logs_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Workspace action started: tasks/complete");
  EXPECT_EQ(records[1].level, Level::Warn);
  EXPECT_EQ(records[1].target, "framewell_poc_lib::sync");
  EXPECT_EQ(records[1].message,
            "Workspace action failed: tasks/complete, duration_ms=0, "
            "error=Recorder sync is not initialized");
}

// The outer scope holds another user id, which the request must replace, and an endpoint and
// session id, which it must keep. Two requests with a start and an end line each give the 4
// records.
TEST_F(WorkManagementTest, EachRequestLogsInAScopeOfItsOwn) {
  init_client(server_.base_url());
  sign_in();
  cloud_logs::Scope outer;
  outer.endpoint = "https://outer.example";
  outer.recording_session_id = "session-7";
  outer.user_id = "someone-else";
  cloud_logs::ScopeGuard guard(outer);

  ASSERT_TRUE(post("bootstrap", json::Json::object()));
  ASSERT_TRUE(post("bootstrap", json::Json::object()));

  auto records = logs_.records();
  ASSERT_EQ(records.size(), 4u);
  std::set<std::string> operation_ids;
  for (const auto& record : records) {
    EXPECT_EQ(record.scope.user_id, kUser);
    EXPECT_EQ(record.scope.endpoint, "https://outer.example");
    EXPECT_EQ(record.scope.recording_session_id, "session-7");
    ASSERT_TRUE(record.scope.operation_id);
    EXPECT_TRUE(is_lower_uuid(*record.scope.operation_id)) << *record.scope.operation_id;
    operation_ids.insert(*record.scope.operation_id);
  }
  // Start and end of one request share an id; the two requests do not.
  EXPECT_EQ(records[0].scope.operation_id, records[1].scope.operation_id);
  // The set drops duplicates, so four records with two shared ids leave 2 entries.
  EXPECT_EQ(operation_ids.size(), 2u);
  // The caller's scope is back afterwards.
  EXPECT_EQ(cloud_logs::current_scope(), outer);
  // Credentials never reach the log.
  EXPECT_EQ(logs_.all_text().find(kToken), std::string::npos);
  EXPECT_EQ(logs_.all_text().find(kApiKey), std::string::npos);
}

// Each case changes the sign-in from inside the readiness step, between the two reads of the
// tokens. What counts is the sign-in and not the user id: a refresh for the same worker passes,
// but clearing and signing in the same worker again is refused. Signing out gives the
// missing-authentication text, because the second read finds no tokens before any ids are
// compared.
TEST_F(WorkManagementTest, ClockInRefusesWhenAnotherSignInTookOverDuringTheCheck) {
  init_client(server_.base_url());
  struct Case {
    const char* name;
    std::function<void(auth::SyncAuthState&)> during_check;
    // Empty means the request must go through and reach the server once; otherwise nothing may be
    // sent.
    std::optional<std::string> expected_error;
  };
  const Case cases[] = {
      {"nothing changes", [](auth::SyncAuthState&) {}, std::nullopt},
      {"a refresh for the same worker",
       [](auth::SyncAuthState& a) { a.set("refreshed-token", kUser); }, std::nullopt},
      {"cleared, then the same worker again",
       [](auth::SyncAuthState& a) {
         a.clear();
         a.set(kToken, kUser);
       },
       std::string(ACCOUNT_CHANGED_DURING_CHECKS)},
      {"another worker", [](auth::SyncAuthState& a) { a.set(kToken, "user-2"); },
       std::string(ACCOUNT_CHANGED_DURING_CHECKS)},
      {"signed out", [](auth::SyncAuthState& a) { a.clear(); },
       std::string(MISSING_RECORDER_AUTHENTICATION)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    sign_in();
    auto result = post_work_management_after(*manager_, "shift", json::Json{{"action", "clock_in"}},
                                             [&] { c.during_check(manager_->auth); });
    if (c.expected_error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.expected_error);
      EXPECT_TRUE(server_.requests().empty());
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(server_.requests_to(endpoint("shift")).size(), 1u);
    }
    // Ends the sign-in so that the next case begins with a new one, not with a refresh or a change
    // of the tokens this case left behind.
    manager_->auth.clear();
  }
}

// The flag alone picks the prefix; the message is appended unchanged in both cases.
TEST(WorkManagementError, TellsTimeOutsFromOtherFailures) {
  EXPECT_EQ(recording_system_client::work_management_error({"took too long", true}),
            "WORKSPACE_TIMEOUT: Workspace request timed out: took too long");
  EXPECT_EQ(recording_system_client::work_management_error({"refused", false}),
            "Network error calling Workspace: refused");
}

}  // namespace
}  // namespace framewell::sync
