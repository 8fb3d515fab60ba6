#include "support/fake_workspace_server.h"

#include "support/fake_workspace_schedules.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace framewell::test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSync = "/api/framewell/sync";
constexpr std::string_view kTelemetry = "/api/framewell/telemetry";

// GoogleTest builds a new fixture for each test, so scripts, records and stored objects do not
// carry over from one to the next.
class FakeWorkspaceServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.is_listening()); }

  // The part of a URL on this server after the authority, as an HTTP client sends it.
  std::string target_of(const std::string& url) const {
    return url.substr(server.base_url().size());
  }

  // The result is false when no reply came at all; an error status still counts as a reply.
  httplib::Result post(std::string_view path, const std::string& body = "{}") {
    return client.Post(std::string(path), body, "application/json");
  }

  // Declared before the client, which is built from its address.
  FakeWorkspaceServer server;
  httplib::Client client{server.base_url()};
};

TEST_F(FakeWorkspaceServerTest, BaseUrlNamesLoopbackAndPort) {
  EXPECT_GT(server.port(), 0);
  EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(FakeWorkspaceServerTest, EveryWorkspaceEndpointAnswersByDefaultAndOtherPathsLookMissing) {
  // The model answers each one as the server would: JSON, never a missing page or a crash.
  for (std::string_view endpoint : kWorkspaceEndpoints) {
    SCOPED_TRACE(endpoint);
    auto reply = post(endpoint);
    ASSERT_TRUE(reply);
    // A refusal of the bare "{}" with another 4xx status is fine here; only a missing endpoint or
    // a server error is not.
    EXPECT_NE(reply->status, 404);
    EXPECT_LT(reply->status, 500);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
    EXPECT_FALSE(nlohmann::json::parse(reply->body, nullptr, false).is_discarded()) << reply->body;
    EXPECT_EQ(server.requests_to(endpoint).size(), 1u);
  }
  // A doubled slash is what a base address with a stray "/" produces.
  for (std::string_view wrong : {"/api/framewell/nope", "//api/framewell/sync"}) {
    SCOPED_TRACE(wrong);
    auto reply = post(wrong);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_TRUE(reply->body.starts_with("<!DOCTYPE html>"));
    // Found under the path exactly as sent, doubled slash included.
    EXPECT_EQ(server.requests_to(wrong).size(), 1u) << "wrong paths are recorded too";
  }
}

TEST_F(FakeWorkspaceServerTest, TheLogRouteAcknowledgesTheBatchButTheWithheldIds) {
  const std::string batch = R"({"events":[{"event_id":"a"},{"event_id":"b"},{"event_id":"c"}]})";
  auto all = post("/api/framewell/logs", batch);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->body, R"({"accepted_ids":["a","b","c"]})");
  // From here on each batch loses its last id, so the same three events are confirmed only up to
  // "b".
  server.withhold_log_acknowledgements(1);
  auto partial = post("/api/framewell/logs", batch);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->body, R"({"accepted_ids":["a","b"]})");
}

TEST_F(FakeWorkspaceServerTest, QueuedRepliesComeFirstInOrderThenThePathDefault) {
  ScriptedReply limited = ScriptedReply::json(429, R"({"error":"slow down"})");
  limited.headers = {{"Retry-After", "7"}, {"x-request-id", "req-1"}};
  server.enqueue_reply(kSync, ScriptedReply::text(503, "maintenance"));
  server.enqueue_reply(kSync, limited);
  server.set_default_reply(kSync, ScriptedReply::json(201, R"({"accepted":3})"));

  struct Expected {
    int status;
    const char* body;
    const char* content_type;
  };
  constexpr Expected kExpected[] = {
      {503, "maintenance", "text/plain"},
      {429, R"({"error":"slow down"})", "application/json"},
      {201, R"({"accepted":3})", "application/json"},
      {201, R"({"accepted":3})", "application/json"},
  };
  // The two queued replies are used up by the first two requests; the third and fourth both get
  // the default, which is not consumed.
  for (std::size_t i = 0; i < std::size(kExpected); ++i) {
    SCOPED_TRACE(i);
    auto reply = post(kSync);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, kExpected[i].status);
    EXPECT_EQ(reply->body, kExpected[i].body);
    EXPECT_EQ(reply->get_header_value("Content-Type"), kExpected[i].content_type);
    if (i == 1) {
      EXPECT_EQ(reply->get_header_value("Retry-After"), "7");
      EXPECT_EQ(reply->get_header_value("x-request-id"), "req-1");
    }
  }
  // Scripts are per path: another endpoint still has the built-in reply.
  auto other = post(kTelemetry);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
}

TEST_F(FakeWorkspaceServerTest, AResponderAnswersFromTheRequestAfterTheQueueAndBeforeTheDefault) {
  server.set_default_reply(kSync, ScriptedReply::json(200, R"({"from":"default"})"));
  // Runs on a server thread and calls back into the server, which would deadlock if the lock were
  // held around it.
  server.set_responder(kSync, [this](const RecordedRequest& request) {
    // Called without the server's lock: it may look at what the server recorded.
    return ScriptedReply::json(
        200,
        nlohmann::json{{"echo", request.body}, {"seen", server.requests_to(kSync).size()}}.dump());
  });
  // Scripted after the responder, yet used before it: the queue wins whatever the order of the
  // calls.
  server.enqueue_reply(kSync, ScriptedReply::text(500, "down"));

  auto queued = post(kSync, "first");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, 500);
  auto answered = post(kSync, "second");
  ASSERT_TRUE(answered);
  // The count is 1, for the queued request alone: the one being answered is not in the list yet
  // while its responder runs.
  EXPECT_EQ(nlohmann::json::parse(answered->body),
            (nlohmann::json{{"echo", "second"}, {"seen", 1}}));

  // Removes the responder as well as the default, so the reply below can come from neither.
  server.reset();
  auto after_reset = post(kSync);
  ASSERT_TRUE(after_reset);
  EXPECT_TRUE(nlohmann::json::parse(after_reset->body).contains("device_id"))
      << "after a reset the model answers again";
}

TEST_F(FakeWorkspaceServerTest, RecordsMethodPathQueryHeadersAndBody) {
  httplib::Headers headers = {{"x-api-key", "key-1"}, {"Authorization", "Bearer tok"}};
  auto reply = client.Post("/api/framewell/checkpoint-v2?attempt=2&note=a%20b", headers,
                           R"({"events":[1,2]})", "application/json");
  ASSERT_TRUE(reply);
  post(kSync);

  // Requests to all paths share one list in order of arrival, so the checkpoint comes before the
  // sync.
  auto all = server.requests();
  ASSERT_EQ(all.size(), 2u);
  const RecordedRequest& first = all[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/api/framewell/checkpoint-v2");
  // The record keeps the query as it was sent; decoding "a%20b" to "a b" happens only when a
  // parameter is asked for.
  EXPECT_EQ(first.query, "attempt=2&note=a%20b");
  EXPECT_EQ(first.query_parameter("note"), "a b");
  EXPECT_EQ(first.query_parameter("missing"), std::nullopt);
  EXPECT_EQ(first.body, R"({"events":[1,2]})");
  // Looked up in other letter case than it was sent, as header names have none that counts.
  EXPECT_EQ(first.header("X-API-KEY"), "key-1");
  EXPECT_EQ(first.header("authorization"), "Bearer tok");
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_EQ(first.header_count("x-api-key"), 1u);
  EXPECT_EQ(first.header("REMOTE_ADDR"), std::nullopt) << "not sent by the client";
  EXPECT_EQ(first.answered_status, 202) << "a checkpoint is accepted with 202";

  ASSERT_EQ(server.requests_to(kSync).size(), 1u);
  EXPECT_EQ(server.requests_to(kSync)[0].path, kSync);

  server.reset();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FakeWorkspaceServerTest, WaitForRequestsSeesRequestsFromOtherThreadsAndTimesOut) {
  // Sends through a client of its own while the test thread is already waiting, so the wait has to
  // notice requests that arrive after it began.
  std::thread sender([&] {
    httplib::Client other(server.base_url());
    for (int i = 0; i < 3; ++i) other.Post(std::string(kTelemetry), "{}", "application/json");
  });
  EXPECT_TRUE(server.wait_for_requests(kTelemetry, 3, 10s));
  sender.join();
  // The sender is joined by now, so a fourth request cannot arrive and the wait must run out.
  EXPECT_FALSE(server.wait_for_requests(kTelemetry, 4, 50ms));
  EXPECT_FALSE(server.wait_for_requests(kSync, 1, 50ms));
}

TEST_F(FakeWorkspaceServerTest, DelayedReplyArrivesAfterTheDelay) {
  ScriptedReply slow = ScriptedReply::json(200, R"({"late":true})");
  slow.delay = 300ms;
  server.enqueue_reply(kSync, slow);

  // Taken before the request is sent, so the measured time includes the whole delay. Only the
  // lower bound is checked, since a busy machine may take longer.
  auto started = Clock::now();
  auto reply = post(kSync);
  ASSERT_TRUE(reply);
  EXPECT_GE(Clock::now() - started, 300ms);
  EXPECT_EQ(reply->body, R"({"late":true})");
}

// A reply that is still waiting when the server stops must not keep stop() waiting: the
// handler is woken and the connection dropped without an answer.
TEST_F(FakeWorkspaceServerTest, StopReleasesStalledAndDelayedHandlers) {
  ScriptedReply very_slow = ScriptedReply::json(200, "{}");
  very_slow.delay = 1h;
  server.enqueue_reply(kSync, very_slow);
  server.enqueue_reply(kTelemetry, ScriptedReply::stall());

  // Both start as true, so the checks at the end pass only if the requests really came back
  // without a reply.
  bool delayed_answered = true;
  bool stalled_answered = true;
  std::thread delayed([&] {
    httplib::Client own(server.base_url());
    delayed_answered = !!own.Post(std::string(kSync), "{}", "application/json");
  });
  std::thread stalled([&] {
    httplib::Client own(server.base_url());
    stalled_answered = !!own.Post(std::string(kTelemetry), "{}", "application/json");
  });
  // Stopping before both requests are recorded would test connections that never reached a
  // handler.
  ASSERT_TRUE(server.wait_for_requests(kSync, 1, 10s));
  ASSERT_TRUE(server.wait_for_requests(kTelemetry, 1, 10s));

  // Held for an hour, or for ever, unless the stop wakes them.
  auto started = Clock::now();
  server.stop();
  // A generous bound, yet far below the hour the delayed reply would otherwise take.
  EXPECT_LT(Clock::now() - started, 20s);
  // The flags are written by these threads and may be read only after the joins.
  delayed.join();
  stalled.join();
  EXPECT_FALSE(delayed_answered) << "no reply once the server stopped";
  EXPECT_FALSE(stalled_answered);
  server.stop();  // a second stop is harmless
}

TEST_F(FakeWorkspaceServerTest, StalledRequestIsRecordedAndNeverAnswered) {
  server.enqueue_reply(kSync, ScriptedReply::stall());
  // No seconds and 200,000 microseconds: the client gives up after 0.2 s, as the server will not
  // end the wait.
  client.set_read_timeout(0, 200'000);
  auto reply = post(kSync);
  EXPECT_FALSE(reply);
  // A read error shows that the request was sent and only the answer was missing; a failed
  // connection would be reported differently.
  EXPECT_EQ(reply.error(), httplib::Error::Read);
  auto recorded = server.requests_to(kSync);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].handled_as, ReplyBehaviour::stall);
  EXPECT_EQ(recorded[0].answered_status, 0);
}

TEST_F(FakeWorkspaceServerTest, AppliedButReplyLostFailsTheClientAtOnce) {
  server.enqueue_reply(kSync, ScriptedReply::applied_but_reply_lost());
  // Far longer than the test may take: the failure must come from the dropped
  // connection, not from this time-out.
  client.set_read_timeout(60, 0);
  auto started = Clock::now();
  auto reply = post(kSync, R"({"batch":1})");
  EXPECT_FALSE(reply);
  // Well under the client's 60 s, so only the dropped connection can explain a failure this early.
  EXPECT_LT(Clock::now() - started, 20s);

  auto recorded = server.requests_to(kSync);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].handled_as, ReplyBehaviour::applied_but_reply_lost);
  // The body was received in full although the client was told nothing.
  EXPECT_EQ(recorded[0].body, R"({"batch":1})");

  // The next request gets the default again, on a new connection.
  auto next = post(kSync);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

// Returns a value, so it cannot use the ASSERT macros, which return void. Without a reply it gives
// back null instead of reading an empty result, and the caller's comparison then fails too.
nlohmann::json schedules_reply(const httplib::Result& reply) {
  EXPECT_TRUE(reply);
  if (!reply) return nullptr;
  EXPECT_EQ(reply->status, 200) << reply->body;
  return nlohmann::json::parse(reply->body)["schedules"];
}

TEST_F(FakeWorkspaceServerTest, SchedulesAreKeptPerTeamAndASaveReplacesTheWholeList) {
  // Reads through the endpoint itself, so that each check covers a "get" as well as the stored
  // list.
  auto get = [&](std::string_view team) {
    return schedules_reply(
        post(kSchedulesPath,
             nlohmann::json{{"action", "get"}, {"team_id", team}, {"timezone", "UTC"}}.dump()));
  };
  // A team nobody has saved for reads as an empty list, not as an error.
  EXPECT_EQ(get("team-a"), nlohmann::json::array());

  // An end at or before the start falls on the next day. 1320 to 360 from weekday 1 ends on
  // weekday 2; 540 to 540 from weekday 6 lasts a whole day and wraps round to weekday 0.
  auto first = schedules_reply(post(kSchedulesPath, R"({"action":"save","team_id":"team-a",
      "timezone":"Europe/Berlin","schedules":[
        {"start_weekday":1,"start_minutes":1320,"end_minutes":360},
        {"start_weekday":6,"start_minutes":540,"end_minutes":540}]})"));
  EXPECT_EQ(first, nlohmann::json::parse(R"([
      {"id":1,"start_weekday":1,"end_weekday":2,"start_minutes":1320,"end_minutes":360},
      {"id":2,"start_weekday":6,"end_weekday":0,"start_minutes":540,"end_minutes":540}])"));
  EXPECT_EQ(get("team-a"), first);
  EXPECT_EQ(get("team-b"), nlohmann::json::array()) << "teams do not share schedules";

  // A known id is kept; an unknown or repeated one is numbered anew; a range left out is gone.
  auto second = schedules_reply(post(kSchedulesPath, R"({"action":"save","team_id":"team-a",
      "timezone":"UTC","schedules":[
        {"id":1,"start_weekday":1,"start_minutes":1320,"end_minutes":300},
        {"id":1,"start_weekday":2,"start_minutes":600,"end_minutes":660},
        {"id":99,"start_weekday":3,"start_minutes":60,"end_minutes":120}]})"));
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0]["id"], 1);
  EXPECT_EQ(second[0]["end_minutes"], 300);
  // Numbering goes on after the highest id given so far: the repeated 1 becomes 3 and the unknown
  // 99 becomes 4, while 2, whose range was dropped, is not handed out again.
  EXPECT_EQ(second[1]["id"], 3);
  EXPECT_EQ(second[2]["id"], 4);
  // 60 to 120 ends later than it starts, so the range stays on its own day.
  EXPECT_EQ(second[2]["end_weekday"], 3);
  EXPECT_EQ(nlohmann::json::parse(server.team_schedules("team-a")), second);
}

TEST_F(FakeWorkspaceServerTest, MalformedSchedulesAreRefusedAndOtherBodiesGetThePlainAnswer) {
  ASSERT_TRUE(server.set_team_schedules(
      "team-a", R"([{"start_weekday":1,"start_minutes":540,"end_minutes":1020}])"));
  // Compared after each case: neither a refused save nor an ignored body may touch the list.
  const std::string before = server.team_schedules("team-a");
  struct Case {
    const char* body;
    int status;
  };
  // The first three bodies name no complete "get" or "save", so they are ignored rather than
  // refused. The others are saves with a fault: no team, no list, a list of the wrong type,
  // weekday 7 (0 to 6 are valid), minute 1440 (1439 is the last), a time as text. In the last one
  // the first range is good, but one bad range refuses the whole save.
  for (
      const Case& c : {
          Case{"not json", 200},
          Case{R"({"action":"get"})", 200},
          Case{R"({"action":"delete","team_id":"team-a"})", 200},
          Case{R"({"action":"save","team_id":""})", 400},
          Case{R"({"action":"save","team_id":"team-a"})", 400},
          Case{R"({"action":"save","team_id":"team-a","schedules":{}})", 400},
          Case{
              R"({"action":"save","team_id":"team-a","schedules":[{"start_weekday":7,"start_minutes":0,"end_minutes":60}]})",
              400},
          Case{
              R"({"action":"save","team_id":"team-a","schedules":[{"start_weekday":1,"start_minutes":0,"end_minutes":1440}]})",
              400},
          Case{
              R"({"action":"save","team_id":"team-a","schedules":[{"start_weekday":1,"start_minutes":"09:00","end_minutes":60}]})",
              400},
          Case{
              R"({"action":"save","team_id":"team-a","schedules":[{"start_weekday":1,"start_minutes":0,"end_minutes":60},{"start_weekday":1}]})",
              400},
      }) {
    SCOPED_TRACE(c.body);
    auto reply = post(kSchedulesPath, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply->body, "{}");
    } else {
      EXPECT_TRUE(nlohmann::json::parse(reply->body).contains("error"));
    }
    EXPECT_EQ(server.team_schedules("team-a"), before);
  }
  // The direct call follows the same rules as the endpoint and reports a refusal by its result.
  EXPECT_FALSE(server.set_team_schedules("team-a", "[{}]"));
  EXPECT_FALSE(server.set_team_schedules("team-a", "not json"));
}

TEST_F(FakeWorkspaceServerTest, ASaveWhoseReplyIsLostOrLateIsStoredButAScriptedFailureIsNot) {
  const std::string save =
      R"({"action":"save","team_id":"t","schedules":[{"start_weekday":2,"start_minutes":0,"end_minutes":60}]})";
  ScriptedReply lost = ScriptedReply::applied_but_reply_lost();
  // Without this the scripted status and body would be used and the save would never reach the
  // model.
  lost.built_in_body = true;
  server.enqueue_reply(kSchedulesPath, lost);
  EXPECT_FALSE(post(kSchedulesPath, save));
  // The client saw a failure, yet the range is there: this is the case in which a retry sends a
  // save that was already applied.
  EXPECT_EQ(nlohmann::json::parse(server.team_schedules("t")).size(), 1u);

  // Empties the team's list too, so the next check cannot pass on the range stored above.
  server.reset();
  ScriptedReply late;
  late.built_in_body = true;
  // Far later than the client waits, so a loaded machine cannot let the reply in on time.
  late.delay = 2s;
  server.enqueue_reply(kSchedulesPath, late);
  // The client waits 0.1 s against a delay of 2 s.
  client.set_read_timeout(0, 100'000);
  EXPECT_FALSE(post(kSchedulesPath, save)) << "the client gave up before the reply";
  // Read while the reply is still held back, so the model must have applied the save before the
  // delay and not after it.
  EXPECT_EQ(nlohmann::json::parse(server.team_schedules("t")).size(), 1u);

  server.reset();
  // Two replies are queued for the two saves below: the first is refused, the second never
  // answered. Neither is marked to use the model's answer.
  server.enqueue_reply(kSchedulesPath, ScriptedReply::json(503, R"({"error":"down"})"));
  server.enqueue_reply(kSchedulesPath, ScriptedReply::stall());
  // The refusal is answered at once, but a loaded machine may take its time to deliver it:
  // only the stalled request after it is given up on early.
  client.set_read_timeout(30, 0);
  auto refused = post(kSchedulesPath, save);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  client.set_read_timeout(0, 200'000);
  EXPECT_FALSE(post(kSchedulesPath, save));
  // Had either save reached the model, the list would hold one range.
  EXPECT_EQ(server.team_schedules("t"), "[]");
}

TEST_F(FakeWorkspaceServerTest, SignedUploadStoresTheBytesAndRecordsTheHeaders) {
  // All three signed headers are present in the upload below: the client adds the host itself, the
  // content type comes from its last argument and the checksum header is passed by hand.
  std::string url =
      server.signed_upload_url("recordings/chunk-1.mp4", "content-type;host;x-amz-meta-sha256");
  EXPECT_TRUE(url.starts_with(server.base_url() + "/storage/recordings/chunk-1.mp4?"));
  // The length is given because the bytes begin with a zero, at which a plain C string would end:
  // two control bytes, five letters and 0xff make 8.
  std::string bytes("\x00\x01video\xff", 8);
  auto reply = client.Put(target_of(url), {{"x-amz-meta-sha256", "abc"}}, bytes, "video/mp4");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  EXPECT_EQ(server.stored_object("recordings/chunk-1.mp4"), bytes);
  // The full path and the key without the storage prefix name the same object.
  EXPECT_EQ(server.stored_object("/storage/recordings/chunk-1.mp4"), bytes);
  EXPECT_EQ(server.stored_object("recordings/other.mp4"), std::nullopt);

  auto recorded = server.requests_to("/storage/recordings/chunk-1.mp4");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "PUT");
  EXPECT_EQ(recorded[0].header("Content-Type"), "video/mp4");
  EXPECT_EQ(recorded[0].header("Content-Length"), "8");
  EXPECT_EQ(recorded[0].query_parameter("X-Amz-SignedHeaders"),
            "content-type;host;x-amz-meta-sha256");
}

TEST_F(FakeWorkspaceServerTest, UploadsThatStorageWouldRefuseOrNotFinishKeepNoBytes) {
  struct Case {
    const char* name;
    const char* key;
    const char* signed_headers;
    // Empty leaves the path to the server's own handling.
    std::optional<ScriptedReply> script;
    int expected_status;  // 0: no reply at all
    bool stored;
  };
  ScriptedReply expired =
      ScriptedReply::text(400, "<Error><Code>ExpiredToken</Code></Error>", "application/xml");
  // The first upload fails on its signature with nothing scripted, the second passes that check
  // and gets the scripted error, and the third is stored before its connection is dropped. Only
  // the third may leave bytes behind.
  const Case cases[] = {
      {"a signed header is missing", "missing-header", "host;x-amz-meta-sha256", std::nullopt, 403,
       false},
      {"storage answers with an error", "expired", "host", expired, 400, false},
      {"applied but the reply is lost", "lost", "host", ScriptedReply::applied_but_reply_lost(), 0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = std::string(kStoragePathPrefix) + c.key;
    // Scripts are matched by path alone, so the query of the signed address plays no part.
    if (c.script) server.enqueue_reply(path, *c.script);
    std::string url = server.signed_upload_url(c.key, c.signed_headers);
    auto reply = client.Put(target_of(url), "bytes", "application/octet-stream");
    if (c.expected_status == 0) {
      EXPECT_FALSE(reply);
    } else {
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.expected_status);
    }
    // Checked for the failures as well: the reply alone does not tell whether the bytes were kept.
    EXPECT_EQ(server.stored_object(c.key).has_value(), c.stored);
  }
  auto refused = server.requests_to("/storage/missing-header");
  ASSERT_EQ(refused.size(), 1u);
  // A refusal by the signature check is recorded with its status like any other answer.
  EXPECT_EQ(refused[0].answered_status, 403);
}

TEST(FakeWorkspaceServerFixedPort, ServesOnTheGivenPortAndRefusesOneInUse) {
  int free_port = 0;
  {
    // Lets the system pick a port and gives it up at the end of the block, where the destructor
    // stops the server, so the next server can ask for that port by number.
    FakeWorkspaceServer probe;
    free_port = probe.port();
  }
  FakeWorkspaceServer first({.port = free_port});
  ASSERT_TRUE(first.is_listening());
  EXPECT_EQ(first.base_url(), "http://127.0.0.1:" + std::to_string(free_port));

  // The first server still holds the port, so this one must fail to bind instead of sharing it and
  // taking some of its requests.
  FakeWorkspaceServer second({.port = free_port});
  EXPECT_FALSE(second.is_listening()) << "must not share a port with another server";
  EXPECT_EQ(second.port(), 0);
}

TEST(FakeWorkspaceServerControlRoutes, ScriptAndReadBackOverHttp) {
  FakeWorkspaceServer server({.port = 0, .control_routes = true});
  ASSERT_TRUE(server.is_listening());
  httplib::Client client(server.base_url());

  // The body is given as a JSON object, not as text, and the reply further down must carry the
  // same object.
  nlohmann::json script = {{"path", "/api/framewell/sync"},
                           {"status", 401},
                           {"body", {{"error", "expired"}}},
                           {"headers", {{"x-request-id", "r-9"}}}};
  auto scripted = client.Post("/__fake/script", script.dump(), "application/json");
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 200);
  auto refused = client.Post("/__fake/script", R"({"status":500})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400) << "a script without a path is refused";

  auto reply = client.Post("/api/framewell/sync", R"({"rows":[]})", "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(nlohmann::json::parse(reply->body), nlohmann::json({{"error", "expired"}}));
  EXPECT_EQ(reply->get_header_value("x-request-id"), "r-9");

  auto listed = client.Get("/__fake/requests");
  ASSERT_TRUE(listed);
  auto requests = nlohmann::json::parse(listed->body);
  // Three requests were sent by now, but the two to the script route are left out, so a test sees
  // only what the client under test sent.
  ASSERT_EQ(requests.size(), 1u) << "control traffic is not recorded";
  EXPECT_EQ(requests[0]["path"], "/api/framewell/sync");
  EXPECT_EQ(requests[0]["body"], R"({"rows":[]})");
  EXPECT_EQ(requests[0]["answered_status"], 401);

  // Clears the same records that the C++ interface reads, as the next line shows.
  ASSERT_TRUE(client.Post("/__fake/reset", "", "application/json"));
  EXPECT_TRUE(server.requests().empty());
}

TEST(FakeWorkspaceServerControlRoutes, SeedReadAndScriptSchedulesOverHttp) {
  FakeWorkspaceServer server({.port = 0, .control_routes = true});
  ASSERT_TRUE(server.is_listening());
  httplib::Client client(server.base_url());

  // Seeds a list that is not empty, so that the empty list found after the lost save can only come
  // from that save.
  auto seeded = client.Post(
      "/__fake/schedules",
      R"({"team_id":"t","schedules":[{"start_weekday":5,"start_minutes":480,"end_minutes":720}]})",
      "application/json");
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->status, 200);
  // A body without a list is refused, as a save without one is.
  auto bad = client.Post("/__fake/schedules", R"({"team_id":"t"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  auto read = client.Get("/__fake/schedules?team_id=t");
  ASSERT_TRUE(read);
  // 480 to 720 ends on the day it starts, so the weekday filled in is 5 again.
  EXPECT_EQ(nlohmann::json::parse(read->body)["schedules"][0]["end_weekday"], 5);

  // A script may keep the server's own answer and only lose the reply.
  nlohmann::json script = {{"path", std::string(kSchedulesPath)},
                           {"behaviour", "applied_but_reply_lost"},
                           {"built_in_body", true}};
  ASSERT_TRUE(client.Post("/__fake/script", script.dump(), "application/json"));
  // The reply is lost by script, but the model has already replaced the seeded range with the
  // empty list.
  EXPECT_FALSE(client.Post(std::string(kSchedulesPath),
                           R"({"action":"save","team_id":"t","schedules":[]})",
                           "application/json"));
  EXPECT_EQ(server.team_schedules("t"), "[]");

  // Puts a range back first; otherwise the list would be empty already and the reset would prove
  // nothing.
  ASSERT_TRUE(
      server.set_team_schedules("t", R"([{"start_weekday":0,"start_minutes":0,"end_minutes":0}])"));
  ASSERT_TRUE(client.Post("/__fake/reset", "", "application/json"));
  EXPECT_EQ(server.team_schedules("t"), "[]");
}

}  // namespace
}  // namespace framewell::test_support
