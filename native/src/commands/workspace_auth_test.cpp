/*
 * Runs the sign-in and refresh commands against a scripted server and checks both ends: the
 * request that arrived and the record or error text that came back. Most cases queue a reply for a
 * path, call the command with the server's address, then compare the result and the recorded
 * requests. Error texts are mostly compared whole, so a change of wording fails here. The decoder
 * is also tested by itself, with no server. The last case puts its own sinks into process-wide
 * logging state and detaches them before it checks what they caught.
 */
#include "commands/workspace_auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "cloud_logs/cloud_logs.h"
#include "observability/log.h"
#include "support/fake_workspace_server.h"
#include "support/logger_cell.h"
#include "sync/recording_system_client/auth.h"
#include "sync/recording_system_client/ingest.h"

namespace framewell::commands::workspace_auth {
namespace {

using test_support::FakeWorkspaceServer;
using test_support::ScriptedReply;

// Replies are queued and requests looked up under these paths, so they also pin the addresses the
// commands build.
constexpr const char* kSignInPath = "/api/framewell/auth/signin";
constexpr const char* kRefreshPath = "/api/framewell/auth/refresh";

// The keys stand in another order than the record's and come with an unknown nested one, so
// handing the body through unread would fail the sign-in comparison.
constexpr const char* kTokenReply =
    R"({"user_id":"user-1","email":"worker@example.com","extra":{"nested":true},)"
    R"("expires_at":1767225600,"refresh_token":"refresh-token-abc","access_token":"access-token-xyz"})";

// GoogleTest builds a new fixture for each test, so the server's recorded requests start empty and
// the counts below cover one test alone.
class WorkspaceAuthTest : public ::testing::Test {
 protected:
  // The address is a parameter so that a test can pass an altered one, such as one with an extra
  // slash at the end.
  json::Json sign_in_arguments(std::string base_url) const {
    return {{"baseUrl", base_url},
            {"apiKey", "api-key-123"},
            {"email", "worker@example.com"},
            {"password", "correct horse battery"}};
  }

  FakeWorkspaceServer server;
};

TEST_F(WorkspaceAuthTest, SignInPostsCredentialsAndReturnsTheFiveKeysInOrder) {
  server.enqueue_reply(kSignInPath, ScriptedReply::json(200, kTokenReply));

  auto result = workspace_sign_in(sign_in_arguments(server.base_url()));
  ASSERT_TRUE(result.has_value()) << result.error();
  // Compared as text, not as JSON values, because the order of the keys is part of what is
  // promised; `extra` must be gone.
  EXPECT_EQ(json::dump_compact(*result),
            R"({"access_token":"access-token-xyz","refresh_token":"refresh-token-abc",)"
            R"("expires_at":1767225600,"user_id":"user-1","email":"worker@example.com"})");

  auto requests = server.requests_to(kSignInPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The body holds the two credentials only. The API key travels in a header, and the base address
  // is not sent on.
  EXPECT_EQ(requests[0].body,
            R"({"email":"worker@example.com","password":"correct horse battery"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("x-api-key"), "api-key-123");
  // Nobody is signed in yet, so there is no access token to send.
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
}

// The argument `refreshToken` must reach the server as `refresh_token`, and the token goes in the
// body, not in an Authorization header.
TEST_F(WorkspaceAuthTest, RefreshPostsTheRefreshToken) {
  server.enqueue_reply(kRefreshPath, ScriptedReply::json(200, kTokenReply));

  auto result = workspace_refresh_token({{"baseUrl", server.base_url()},
                                         {"apiKey", "api-key-123"},
                                         {"refreshToken", "old-refresh-token"}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["access_token"], "access-token-xyz");

  auto requests = server.requests_to(kRefreshPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"refresh_token":"old-refresh-token"})");
  EXPECT_EQ(requests[0].header("x-api-key"), "api-key-123");
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
}

// No slash is trimmed: an address ending in "/" joined with "/api/framewell/auth/signin" gives a
// path that starts with "//". No reply is queued; the call is expected to fail, and only the path
// it asked for matters.
TEST_F(WorkspaceAuthTest, BaseAddressIsUsedAsPassed) {
  ASSERT_FALSE(workspace_sign_in(sign_in_arguments(server.base_url() + "/")).has_value());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "//api/framewell/auth/signin");
}

// The error is the status, a colon, one blank and then the body unchanged. A 401 gets no special
// wording here, unlike in the workspace commands, where it becomes AUTH_EXPIRED.
TEST_F(WorkspaceAuthTest, RefusedRepliesGiveStatusAndBodyAsReceived) {
  const std::string html = "<!DOCTYPE html>\n<html><body>Service Unavailable</body></html>\n";
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string error;
  };
  // In the last row "400:" is followed by three blanks: one is the separator and two belong to the
  // body, whose closing newline is kept as well.
  const Case cases[] = {
      {"401 with an empty body", ScriptedReply::text(401, ""), "401: "},
      {"401 is not an expired session here", ScriptedReply::json(401, R"({"error":"bad"})"),
       R"(401: {"error":"bad"})"},
      {"503 with a whole page", ScriptedReply::text(503, html, "text/html"), "503: " + html},
      {"body kept untrimmed", ScriptedReply::text(400, "  spaced \n"), "400:   spaced \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue_reply(kSignInPath, c.reply);
    auto result = workspace_sign_in(sign_in_arguments(server.base_url()));
    // ASSERT leaves the whole test, so the rows after a failing one do not run; the trace names
    // the row that failed.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(TokenResponse, DecodesStrictly) {
  struct Case {
    const char* name;
    const char* body;
    bool decodes;
  };
  // Each refused row breaks one rule. 1e3 is a whole number but is written as a floating-point
  // one, and 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. A
  // repeated key is refused only when it is one of the five: `x` may come twice, `access_token`
  // may not.
  const Case cases[] = {
      {"all five keys",
       R"({"access_token":"a","refresh_token":"r","expires_at":1,"user_id":"u","email":"e"})",
       true},
      {"negative expiry passes through",
       R"({"access_token":"a","refresh_token":"r","expires_at":-5,"user_id":"u","email":"e"})",
       true},
      {"repeated unknown key is ignored",
       R"({"x":1,"x":2,"access_token":"a","refresh_token":"r","expires_at":1,"user_id":"u","email":"e"})",
       true},
      {"email missing", R"({"access_token":"a","refresh_token":"r","expires_at":1,"user_id":"u"})",
       false},
      {"user_id null",
       R"({"access_token":"a","refresh_token":"r","expires_at":1,"user_id":null,"email":"e"})",
       false},
      {"expiry with a fraction",
       R"({"access_token":"a","refresh_token":"r","expires_at":1.5,"user_id":"u","email":"e"})",
       false},
      {"expiry with an exponent",
       R"({"access_token":"a","refresh_token":"r","expires_at":1e3,"user_id":"u","email":"e"})",
       false},
      {"expiry above i64",
       R"({"access_token":"a","refresh_token":"r","expires_at":9223372036854775808,"user_id":"u","email":"e"})",
       false},
      {"expiry as text",
       R"({"access_token":"a","refresh_token":"r","expires_at":"1","user_id":"u","email":"e"})",
       false},
      {"token given twice",
       R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":1,"user_id":"u","email":"e"})",
       false},
      {"not an object", R"(["a","r",1,"u","e"])", false},
      {"not JSON", "", false},
      {"trailing text",
       R"({"access_token":"a","refresh_token":"r","expires_at":1,"user_id":"u","email":"e"} x)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_token_response(c.body);
    EXPECT_EQ(result.has_value(), c.decodes);
    // The error may be read only from a failed result. If a bad body was decoded after all, the
    // check above has already reported it.
    if (!c.decodes && !result) {
      EXPECT_EQ(result.error(), "error decoding response body");
    }
  }
  // The table looks only at whether a body decodes, so the negative number itself is checked here.
  auto negative = parse_token_response(
      R"({"access_token":"a","refresh_token":"r","expires_at":-5,"user_id":"u","email":"e"})");
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->expires_at, -5);
}

// A 200 is not enough: this body lacks three of the five keys, and the caller gets the decoder's
// error instead of a half-filled record.
TEST_F(WorkspaceAuthTest, UndecodableSuccessFailsWithTheDecodeText) {
  server.enqueue_reply(kSignInPath,
                       ScriptedReply::json(200, R"({"access_token":"a","refresh_token":"r"})"));
  auto result = workspace_sign_in(sign_in_arguments(server.base_url()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "error decoding response body");
}

// The reply has no end, so the call returns only because reading stops at the limit of 8 * 1024 *
// 1024 = 8388608 bytes.
TEST_F(WorkspaceAuthTest, AReplyThatNeverEndsFailsAtTheBodyLimit) {
  server.enqueue_reply(kSignInPath, ScriptedReply::endless(200, R"({"access_token":")"));
  auto result = workspace_sign_in(sign_in_arguments(server.base_url()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "error reading response body: the reply body is larger than 8388608 bytes");

  // With a refusing status the failed read is not reported. The status stays the answer, and the
  // text after "500: " is empty.
  server.enqueue_reply(kRefreshPath, ScriptedReply::endless(500, "{"));
  auto refreshed = workspace_refresh_token(
      {{"baseUrl", server.base_url()}, {"apiKey", "k"}, {"refreshToken", "refresh-token-abc"}});
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), "500: ");
}

TEST_F(WorkspaceAuthTest, BadArgumentsFailBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    json::Json arguments;
    const char* error;
  };
  // The address in the first row is a working one, so a command that posted before checking its
  // arguments would show up in the request count at the end.
  const Case cases[] = {
      {"missing password",
       {{"baseUrl", server.base_url()}, {"apiKey", "k"}, {"email", "e"}},
       "command workspace_sign_in missing required key password"},
      {"base address not a text",
       {{"baseUrl", 5}, {"apiKey", "k"}, {"email", "e"}, {"password", "p"}},
       "invalid args `baseUrl` for command `workspace_sign_in`: invalid type: integer `5`, "
       "expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = workspace_sign_in(c.arguments);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // The refresh command has to name itself and its own key, not those of sign-in.
  auto refresh = workspace_refresh_token({{"baseUrl", server.base_url()}, {"apiKey", "k"}});
  ASSERT_FALSE(refresh.has_value());
  EXPECT_EQ(refresh.error(), "command workspace_refresh_token missing required key refreshToken");
  // Covers the sign-in rows and the refresh call together.
  EXPECT_TRUE(server.requests().empty());
}

// The exact text tells this refusal apart from a failed connection, which would also give an
// error.
TEST(WorkspaceAuth, ClearTextToARemoteHostIsRefused) {
  auto result = workspace_sign_in({{"baseUrl", "http://workspace.example.com"},
                                   {"apiKey", "k"},
                                   {"email", "e"},
                                   {"password", "secret-password"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Workspace URL must use HTTPS");
}

// Relies on nothing listening on port 9 of the local machine. The wording of the error is left
// open: it must say something, and it must not carry the password.
TEST(WorkspaceAuth, UnreachableServerGivesTheClientsDescription) {
  auto result = workspace_sign_in({{"baseUrl", "http://127.0.0.1:9"},
                                   {"apiKey", "k"},
                                   {"email", "e"},
                                   {"password", "secret-password"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(result.error().find("secret-password"), std::string::npos);
}

// Keeps every record of every level.
class CapturingDispatcher : public observability::Dispatcher {
 public:
  // Nothing is filtered out by level or target, so a secret in a debug record would be caught too.
  bool enabled(observability::Level, std::string_view) const override { return true; }
  // The lock lets records arrive from several threads. Target and message are stored on one line
  // per record, and the search for secrets sees just these two.
  void log(const observability::Record& record) override {
    std::lock_guard lock(mutex_);
    text_ += fmt::format("{} {}\n", record.target, record.message);
  }
  // Returns a copy made under the lock, so the caller can search it while records still come in.
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  // Mutable because text() is const and still has to lock.
  mutable std::mutex mutex_;
  std::string text_;
};

// Runs sign-in, refresh and ingest, with successes and failures, while both log sinks listen, and
// then looks for the secrets in the captured text.
TEST_F(WorkspaceAuthTest, NoSecretReachesTheLogs) {
  const std::string password = "correct horse battery";
  const std::string api_key = "api-key-123";
  const std::string old_refresh_token = "old-refresh-token";
  auto capture = std::make_shared<CapturingDispatcher>();
  observability::set_dispatcher(capture);
  // Emptied first so that the installation below, which is asserted to succeed, starts from an
  // empty cell.
  support::empty_logger_cell();
  auto cloud_logger = std::make_shared<cloud_logs::CloudLogs>(
      "/tmp/cloud-logs.failures", "run-id",
      std::make_shared<cloud_logs::QueueChannel>(cloud_logs::QUEUE_COMMAND_CAPACITY),
      std::make_shared<std::atomic<std::uint64_t>>(0));
  ASSERT_TRUE(cloud_logs::install_logger(cloud_logger));

  server.enqueue_reply(kSignInPath, ScriptedReply::json(200, kTokenReply));
  auto signed_in = workspace_sign_in(sign_in_arguments(server.base_url()));
  server.enqueue_reply(kRefreshPath, ScriptedReply::json(200, kTokenReply));
  auto refreshed = workspace_refresh_token(
      {{"baseUrl", server.base_url()}, {"apiKey", api_key}, {"refreshToken", old_refresh_token}});
  // A failing sign-in and a failing ingest log what they log on their error paths too.
  server.enqueue_reply(kSignInPath, ScriptedReply::applied_but_reply_lost());
  auto lost = workspace_sign_in(sign_in_arguments(server.base_url()));

  sync::auth::SyncAuthState auth;
  auth.set("access-token-xyz", "user-1");
  auto client = sync::recording_system_client::WorkspaceSync::create(server.base_url(), api_key);
  ASSERT_TRUE(client.has_value());
  sync::types::SupabaseDevice device{"user-1", "Mac", "machine-1", std::nullopt, std::nullopt};
  server.enqueue_reply("/api/framewell/sync", ScriptedReply::json(200, R"({"device_id":"d"})"));
  // The ingest sends the access token from the sign-in reply, so that token passes through a
  // second client before the log is searched.
  auto ingested = client->sync_batch(auth.get()->access_token,
                                     sync::recording_system_client::SyncBatchPayload(device));
  server.enqueue_reply("/api/framewell/sync", ScriptedReply::text(401, "expired"));
  auto expired = client->sync_batch(auth.get()->access_token,
                                    sync::recording_system_client::SyncBatchPayload(device));
  // Detached before the result checks, since a failed ASSERT there returns at once and would leave
  // this test's dispatcher in place for later tests.
  observability::set_dispatcher(nullptr);
  std::vector<std::string> remembered;
  {
    // The list is copied under its own lock, and the block ends the lock before the cell is
    // emptied.
    std::lock_guard lock(cloud_logger->secrets.mutex);
    remembered = cloud_logger->secrets.value;
  }
  support::empty_logger_cell();

  // Every token that passed through is masked in later cloud-log records.
  for (const char* token : {"access-token-xyz", "refresh-token-abc", "old-refresh-token"}) {
    SCOPED_TRACE(token);
    EXPECT_NE(std::find(remembered.begin(), remembered.end(), token), remembered.end());
  }
  // These outcomes show that the success paths and the error paths really ran; otherwise the
  // search below would prove little.
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  ASSERT_FALSE(lost.has_value());
  ASSERT_TRUE(ingested.has_value()) << ingested.error();
  ASSERT_FALSE(expired.has_value());
  std::string logged = capture->text();
  // An empty capture would pass the search for secrets without showing anything.
  EXPECT_FALSE(logged.empty());
  for (const std::string& secret :
       {password, api_key, old_refresh_token, std::string("access-token-xyz"),
        std::string("refresh-token-abc")}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
  }
}

}  // namespace
}  // namespace framewell::commands::workspace_auth
