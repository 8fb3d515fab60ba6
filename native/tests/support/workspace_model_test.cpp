/*
 * Tests the model over HTTP, through a running FakeWorkspaceServer and a client, and then compares
 * the replies with the counts the model kept. The fixture adds one account but does not sign in,
 * so requests without a token pass until a test signs in itself. The cases cover sessions, ingest,
 * acknowledgements, checked completions, and scripted or lasting failures. Within a test the order
 * of requests matters, because the model keeps counting from one to the next.
 */
#include "support/workspace_model.h"

#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "support/fake_workspace_server.h"

namespace framewell::test_support {
namespace {

using Json = nlohmann::json;

constexpr const char* kEmail = "worker@velto.example";
constexpr const char* kPassword = "correct-horse-7";
constexpr const char* kUserId = "user-1";

// The model behind a real socket, as the agent meets it.
class WorkspaceModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops the test at once if the server did not start, since each later request would fail for
    // that reason alone.
    ASSERT_TRUE(server.is_listening());
    server.model().add_account({kEmail, kPassword, kUserId});
  }

  struct Reply {
    // Stays 0 when no HTTP reply arrived at all, which is how a test recognises a lost answer.
    int status = 0;
    Json body;
  };
  Reply post(std::string_view path, const Json& body, const std::string& token = {}) {
    httplib::Headers headers;
    // Without a token the header is left out altogether, which is not the same as sending an empty
    // one.
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    auto reply = client.Post(std::string(path), headers, body.dump(), "application/json");
    if (!reply) return {};
    // Parsing does not throw, so replies in plain text or HTML can be checked by their status.
    return {reply->status, Json::parse(reply->body, nullptr, false)};
  }

  // Each call opens a new session and so makes the tokens of the one before it useless.
  Json sign_in() {
    auto reply = post("/api/framewell/auth/signin", {{"email", kEmail}, {"password", kPassword}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body;
  }

  // Builds consecutive frames, one OCR row for the first of them, and the same frames again as a
  // mirrored table. batch("m", 3, 2) holds frames 3 and 4 and an OCR row for frame 3.
  static Json batch(const std::string& machine, int first_frame, int frames) {
    Json rows = Json::array();
    for (int id = first_frame; id < first_frame + frames; ++id) rows.push_back({{"local_id", id}});
    return {{"device", {{"user_id", kUserId}, {"machine_id", machine}}},
            {"frames", rows},
            {"ocr_results", Json::array({{{"local_frame_id", first_frame}}})},
            {"tables", {{"frames", rows}}}};
  }

  // Must be declared before the client, which asks it for its address during construction. Each
  // test gets a new fixture, so no rows or sessions carry over.
  FakeWorkspaceServer server;
  httplib::Client client{server.base_url()};
};

TEST_F(WorkspaceModelTest, SignsInKnownAccountsAndThenAcceptsOnlyTheCurrentAccessToken) {
  EXPECT_EQ(post("/api/framewell/auth/signin", {{"email", kEmail}, {"password", "wrong"}}).status,
            400);
  // The failed attempt above handed out no token, so the model does not compare tokens yet.
  EXPECT_EQ(post("/api/framewell/sync", batch("m", 1, 1), "made-up-token").status, 200)
      << "before any sign-in the server takes the test's own token";

  const Json first = sign_in();
  EXPECT_EQ(first["user_id"], kUserId);
  EXPECT_EQ(first["email"], kEmail);
  const std::string access = first["access_token"];
  EXPECT_EQ(post("/api/framewell/sync", batch("m", 1, 1), access).status, 200);

  // A refresh hands out a new pair; the old access and refresh tokens stop working.
  auto refreshed = post("/api/framewell/auth/refresh", {{"refresh_token", first["refresh_token"]}});
  ASSERT_EQ(refreshed.status, 200);
  const std::string renewed = refreshed.body["access_token"];
  EXPECT_NE(renewed, access);
  // The first refresh token was used up by the refresh above. The refusal is a 401, unlike the 400
  // for a wrong password.
  EXPECT_EQ(post("/api/framewell/auth/refresh", {{"refresh_token", first["refresh_token"]}}).status,
            401);

  struct Case {
    const char* path;
    Json body;
    // The expected status with a valid token, given per path because a checkpoint answers 202
    // where the others answer 200.
    int with_current;
  };
  const Case cases[] = {
      {"/api/framewell/sync", batch("m", 2, 1), 200},
      {"/api/framewell/checkpoint-v2", {{"ui_events", Json::array()}}, 202},
      {"/api/framewell/telemetry", {{"system_config_snapshots", Json::array()}}, 200},
      {"/api/framewell/logs", {{"events", Json::array()}}, 200},
      {"/api/framewell/sessions", {{"manifest", Json::object()}}, 200},
      {"/api/framewell/recordings/upload-url", {{"kind", "video"}}, 200},
      {"/api/framewell/workspace/bootstrap", Json::object(), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Three requests per path: the replaced token, no token at all, and the current one. Only the
    // last may get through.
    EXPECT_EQ(post(c.path, c.body, access).status, 401);
    EXPECT_EQ(post(c.path, c.body).status, 401);
    EXPECT_EQ(post(c.path, c.body, renewed).status, c.with_current);
  }
  server.model().expire_access_token();
  // The same token was accepted in the loop just before, so the 401 comes from the expiry alone.
  EXPECT_EQ(post("/api/framewell/sync", batch("m", 3, 1), renewed).status, 401);
  EXPECT_GT(server.model().delivered().refused_with_401, 0);
}

TEST_F(WorkspaceModelTest, IngestNamesOneDevicePerMachineAndConfirmsEveryRowItWasSent) {
  auto first = post("/api/framewell/sync", batch("machine-a", 1, 3));
  ASSERT_EQ(first.status, 200);
  const std::string device = first.body["device_id"];
  EXPECT_FALSE(device.empty());
  EXPECT_TRUE(first.body["mirror_support"].get<bool>());
  EXPECT_EQ(first.body["processed_collections"]["frames"], 3);
  EXPECT_EQ(first.body["processed_collections"]["ocr_results"], 1);
  // The batch has no meetings, yet the reply names them with 0.
  EXPECT_EQ(first.body["processed_collections"]["meetings"], 0);
  EXPECT_EQ(first.body["processed_tables"]["frames"]["accepted"], 3);

  // The same machine again (one row repeated), then another machine.
  auto again = post("/api/framewell/sync", batch("machine-a", 3, 2));
  EXPECT_EQ(again.body["device_id"], device);
  auto other = post("/api/framewell/sync", batch("machine-b", 9, 1));
  // The user is the same in all three batches, so the new device id is due to the machine name.
  EXPECT_NE(other.body["device_id"], device);

  const auto delivered = server.model().delivered();
  const auto& frames = delivered.collections.at("frames");
  // Frames 1, 2, 3, then 3, 4, then 9 make six arrivals but five different ids.
  EXPECT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames.at(3), 2) << "a row sent twice is counted twice";
  EXPECT_EQ(server.model().summary()["rows"]["frames"], 5) << "the summary counts distinct rows";
  EXPECT_EQ(server.model().summary()["devices"], 2);
}

TEST_F(WorkspaceModelTest, CheckpointsCommitEveryInputEventAndTelemetryAndLogsAreAcknowledged) {
  auto checkpoint =
      post("/api/framewell/checkpoint-v2", {{"ui_events", {{{"local_id", 7}}, {{"local_id", 8}}}}});
  ASSERT_EQ(checkpoint.status, 202);
  EXPECT_TRUE(checkpoint.body["accepted"].get<bool>());
  EXPECT_TRUE(checkpoint.body["persisted"].get<bool>());
  EXPECT_FALSE(checkpoint.body["message_id"].get<std::string>().empty());
  EXPECT_EQ(server.model().delivered().input_events.size(), 2u);

  auto telemetry = post("/api/framewell/telemetry",
                        {{"system_config_snapshots", {{{"client_id", "s-1"}}}},
                         {"events", {{{"client_id", "e-1"}}, {{"client_id", "e-2"}}}}});
  ASSERT_EQ(telemetry.status, 200);
  // The reply lists the snapshot before the events.
  EXPECT_EQ(telemetry.body, (Json{{"accepted_ids", {"s-1", "e-1", "e-2"}}}));

  const Json logs = {{"events", {{{"event_id", "a"}}, {{"event_id", "b"}}, {{"event_id", "c"}}}}};
  EXPECT_EQ(post("/api/framewell/logs", logs).body, (Json{{"accepted_ids", {"a", "b", "c"}}}));
  server.withhold_log_acknowledgements(1);
  // The same three events are sent, and the last one is missing from the acknowledgement.
  EXPECT_EQ(post("/api/framewell/logs", logs).body, (Json{{"accepted_ids", {"a", "b"}}}));

  const Json summary = server.model().summary();
  EXPECT_EQ(summary["input_events"], 2);
  EXPECT_EQ(summary["telemetry"], (Json{{"snapshots", 1}, {"events", 2}}));
  // Still 3: event c was recorded with the first batch, and withholding it later does not take it
  // back.
  EXPECT_EQ(summary["log_events"], 3);
}

TEST_F(WorkspaceModelTest, ACompletionIsAcceptedOnlyWhenStorageHoldsItsBytes) {
  const std::string bytes =
      "\x00\x00\x00\x18"
      "ftypmp42 chunk bytes";
  struct Case {
    const char* name;
    bool upload;
    std::string sha256;
    std::size_t size;
    int status;
  };
  // One case meets all conditions, and each of the others breaks exactly one of them.
  const Case cases[] = {
      {"matching bytes", true, ids::sha256_hex(bytes), bytes.size(), 200},
      {"another hash", true, ids::sha256_hex("other"), bytes.size(), 409},
      {"another size", true, ids::sha256_hex(bytes), bytes.size() + 1, 409},
      {"never uploaded", false, ids::sha256_hex(bytes), bytes.size(), 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case asks for its own address, and the model numbers the keys, so an object stored by
    // an earlier case cannot stand in for the one never uploaded.
    auto address = post("/api/framewell/recordings/upload-url",
                        {{"kind", "video"}, {"local_chunk_id", 4}, {"size_bytes", c.size}});
    ASSERT_EQ(address.status, 200);
    const std::string url = address.body["upload_url"];
    const std::string key = address.body["object_key"];
    ASSERT_TRUE(url.starts_with(server.base_url() + "/storage/")) << url;
    if (c.upload) {
      // The client is already bound to the server's address, so that part is cut off and the path
      // remains.
      auto put = client.Put(url.substr(server.base_url().size()), bytes, "video/mp4");
      ASSERT_TRUE(put);
      ASSERT_EQ(put->status, 200);
    }
    auto completed = post("/api/framewell/recordings/complete",
                          {{"object_key", key}, {"sha256", c.sha256}, {"size_bytes", c.size}});
    EXPECT_EQ(completed.status, c.status) << completed.body;
  }
  const Json chunks = server.model().summary()["chunks"];
  // The totals over the four cases: one accepted and three refused.
  EXPECT_EQ(chunks, (Json{{"stored_and_checked", 1}, {"bytes", bytes.size()}, {"refused", 3}}));
  EXPECT_EQ(server.model().delivered().completed_recordings.size(), 1u);
}

TEST_F(WorkspaceModelTest, ScriptedFaultsSitOnTopOfTheModel) {
  // A reply lost after the model applied the batch: the client sees nothing, the rows count.
  ScriptedReply lost = ScriptedReply::applied_but_reply_lost();
  lost.built_in_body = true;
  server.enqueue_reply("/api/framewell/sync", lost);
  // Status 0 is the default of Reply and shows that no answer came back.
  EXPECT_EQ(post("/api/framewell/sync", batch("m", 1, 2)).status, 0);
  // A scripted failure is all the client gets; the model never sees the request.
  server.enqueue_reply("/api/framewell/sync", ScriptedReply::text(503, "down"));
  EXPECT_EQ(post("/api/framewell/sync", batch("m", 5, 1)).status, 503);
  // Frames 1 and 2 of the lost reply are counted; frame 5 of the scripted failure is not.
  EXPECT_EQ(server.model().delivered().collections.at("frames").size(), 2u);

  // A server in trouble: deliveries fail until it recovers; the workday still answers.
  server.model().fail_deliveries_with(500);
  EXPECT_EQ(post("/api/framewell/sync", batch("m", 6, 1)).status, 500);
  // Workspace paths are not deliveries, so the failure set above does not apply to them.
  EXPECT_EQ(post("/api/framewell/workspace/bootstrap", Json::object()).status, 200);
  server.model().recover();
  EXPECT_EQ(post("/api/framewell/sync", batch("m", 6, 1)).status, 200);
  // Only the failure set on the model counts here; the scripted 503 was given without it.
  EXPECT_EQ(server.model().delivered().failed_deliveries, 1);

  const std::string text = server.model().summary_text();
  // The distinct frames are 1, 2 and 6. Frame 6 was refused during the outage and counted when it
  // was sent again.
  EXPECT_NE(text.find("frames 3"), std::string::npos) << text;
  EXPECT_NE(text.find("1 failed deliveries"), std::string::npos) << text;
}

}  // namespace
}  // namespace framewell::test_support
