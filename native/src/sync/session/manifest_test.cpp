/*
 * Runs the sync step on real files in a temporary home against a fake workspace server, then
 * checks what was posted, what the step returned and which session files remain. Tests write
 * records with `save`, call `run_step` once per simulated pass, and read the outcome from the
 * server's request list, which grows across passes. Session files, the upload state and the
 * capture database each decide part of the result, so each test sets up just the ones it needs.
 */
#include "sync/session/manifest.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "support/capture_db.h"
#include "support/captured_logs.h"
#include "support/fake_workspace_server.h"
#include "support/temp_home.h"
#include "support/unreadable_state_file.h"

namespace framewell::sync::session_health {
namespace {

using test_support::ScriptedReply;

constexpr const char* kSessions = "/api/framewell/sessions";
// These have the shape of UUIDs because a record named by anything else, such as `abc` in the last
// test, is refused as an invalid session ID.
constexpr const char* kOtherUsers = "11111111-1111-4111-8111-111111111111";
constexpr const char* kAcknowledged = "22222222-2222-4222-8222-222222222222";
constexpr const char* kSettled = "33333333-3333-4333-8333-333333333333";
constexpr const char* kLeftOpen = "44444444-4444-4444-8444-444444444444";

class SessionManifestTest : public support::TempHomeTest {
 protected:
  SessionManifestTest()
      : client_(*recording_system_client::WorkspaceSync::create(server_.base_url(), "api-key")) {}

  // An open session of this process. The matching process id keeps the step from marking it ended,
  // so tests of abandoned sessions change that field afterwards.
  static StoredSession session(std::string id, std::string user = "user-1") {
    StoredSession stored;
    stored.user_id = std::move(user);
    stored.process_id = static_cast<std::uint32_t>(::getpid());
    stored.manifest.session_id = std::move(id);
    stored.manifest.started_at = "2025-03-01T09:30:00+00:00";
    return stored;
  }

  // The inventory is an empty list, not an absent one: the session is known to have no videos, so
  // it settles even when there is no upload state file.
  static StoredSession ended(std::string id, std::string user = "user-1") {
    StoredSession stored = session(std::move(id), std::move(user));
    stored.manifest.ended_at = "2025-03-01T10:30:00+00:00";
    stored.manifest.finalized = true;
    stored.manifest.expected_video_ids = std::vector<std::int64_t>{};
    return stored;
  }

  std::filesystem::path file(std::string_view id) const {
    return home() / ".screenpipe" / "recording-sessions" / (std::string(id) + ".json");
  }

  // Takes the JSON object of upload entries. The stream is a temporary, so the file is closed and
  // complete before the next step reads it.
  void write_upload_state(std::string_view uploads) const {
    std::filesystem::create_directories(home() / ".screenpipe");
    std::ofstream(home() / ".screenpipe" / "velto-recording-upload-state.json")
        << R"({"schema_version":4,"uploads":)" << uploads << R"(,"image_uploads":{}})";
  }

  Result<void> run_step() {
    return sync(client_, "token-1", "user-1", manifest_device("host-1", "machine-1"),
                upload_state_lock_);
  }

  // Must stay declared before `client_`: members are built in declaration order, and the client's
  // initializer asks the server for its address.
  test_support::FakeWorkspaceServer server_;
  recording_system_client::WorkspaceSync client_;
  std::mutex upload_state_lock_;
};

TEST_F(SessionManifestTest, OnlyTheUsersSessionIsSentAndFinishedFilesAreDeleted) {
  // This session is ended with nothing left to upload, so only the differing user keeps it from
  // being sent and deleted.
  ASSERT_TRUE(save(ended(kOtherUsers, "someone-else")).has_value());
  StoredSession acknowledged = ended(kAcknowledged);
  // Acknowledged sessions are deleted without a request, which is why three saved files lead to a
  // single POST below.
  acknowledged.acknowledged = true;
  ASSERT_TRUE(save(acknowledged).has_value());
  ASSERT_TRUE(save(ended(kSettled)).has_value());

  ASSERT_TRUE(run_step().has_value());

  auto requests = server_.requests_to(kSessions);
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].header("x-api-key"), "api-key");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer token-1");
  auto body = json::Json::parse(requests[0].body);
  // Compares raw text because lookups in the parsed body would not show that `device` is written
  // first.
  EXPECT_EQ(requests[0].body.substr(0, 10), R"({"device":)");
  EXPECT_EQ(body["device"], json::Json::parse(R"({"device_name":"host-1","machine_id":"machine-1",
                                                  "os_name":"macos","os_version":""})"));
  EXPECT_EQ(body["manifest"]["session_id"], kSettled);
  EXPECT_EQ(body["manifest"]["uploads_settled"], true);
  EXPECT_FALSE(std::filesystem::exists(file(kAcknowledged)));
  EXPECT_FALSE(std::filesystem::exists(file(kSettled)));
  EXPECT_TRUE(std::filesystem::exists(file(kOtherUsers)));

  // Pass after pass, another user's session is neither sent nor deleted.
  ASSERT_TRUE(run_step().has_value());
  // The list still holds the first pass's request, so a count of 1 means the second pass sent
  // nothing.
  EXPECT_EQ(server_.requests_to(kSessions).size(), 1U);
  EXPECT_TRUE(std::filesystem::exists(file(kOtherUsers)));
}

TEST_F(SessionManifestTest, ASessionLeftOpenByAnEarlierProcessEndsAndGoesOnceItsUploadsSettle) {
  auto db = support::CaptureDb::create(home());
  const auto data = home() / ".screenpipe" / "data";
  std::filesystem::create_directories(data);
  // The chunk's file really exists, which keeps this apart from the case of missing files, a
  // separate input to the settling rule.
  std::ofstream(data / "chunk.mp4") << "video";
  db.add_video_chunk(
      {.id = 5, .file_path = (data / "chunk.mp4").string(), .session_id = kLeftOpen});
  db.close();
  StoredSession left_open = session(kLeftOpen);
  // The step only compares the id with its own, so any different number stands for an earlier
  // process; it need not belong to a running one.
  left_open.process_id = static_cast<std::uint32_t>(::getpid()) + 1;
  ASSERT_TRUE(save(left_open).has_value());

  // The chunk is not uploaded yet: sent as ended, unfinalized and unsettled; the file stays.
  ASSERT_TRUE(run_step().has_value());
  auto stored = read(kLeftOpen);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  ASSERT_TRUE(stored->manifest.ended_at.has_value());
  EXPECT_FALSE(stored->manifest.finalized);
  // The step fills in an end time for an abandoned session but no duration, since it only knows
  // when it found the session open.
  EXPECT_FALSE(stored->manifest.duration_ms.has_value());
  EXPECT_EQ(stored->manifest.expected_video_ids, std::vector<std::int64_t>{5});
  auto first = json::Json::parse(server_.requests_to(kSessions).at(0).body);
  EXPECT_EQ(first["manifest"]["uploads_settled"], false);
  // The body is built from the same record that was just saved, so the sent and stored end times
  // must be equal.
  EXPECT_EQ(first["manifest"]["ended_at"], *stored->manifest.ended_at);

  // Once the chunk is uploaded the session settles like a finalized one and is deleted
  // after the server took it, instead of being re-sent for ever.
  write_upload_state(
      R"({"video:5":{"kind":"video","local_chunk_id":5,"size_bytes":10,"status":"uploaded",)"
      R"("attempts":1}})");
  ASSERT_TRUE(run_step().has_value());
  auto second = json::Json::parse(server_.requests_to(kSessions).at(1).body);
  EXPECT_EQ(second["manifest"]["uploads_settled"], true);
  // The first pass saved its end time, so the second finds the session already ended and does not
  // stamp it again.
  EXPECT_EQ(second["manifest"]["ended_at"], first["manifest"]["ended_at"]);
  EXPECT_FALSE(std::filesystem::exists(file(kLeftOpen)));
}

TEST_F(SessionManifestTest, AnUnfinalizedSessionSettlesOnlyOnAnInventoryThatWasRead) {
  StoredSession left_open = session(kLeftOpen);
  left_open.process_id = static_cast<std::uint32_t>(::getpid()) + 1;
  ASSERT_TRUE(save(left_open).has_value());

  // No capture database: the session has no known videos, which is not the same as none.
  ASSERT_TRUE(run_step().has_value());
  auto first = json::Json::parse(server_.requests_to(kSessions).at(0).body);
  EXPECT_EQ(first["manifest"]["uploads_settled"], false);
  // Null means the inventory could not be read; the empty array expected after the second pass
  // means it was read and held no videos. Only the latter may settle.
  EXPECT_EQ(first["manifest"]["expected_video_ids"], nullptr);
  ASSERT_TRUE(std::filesystem::exists(file(kLeftOpen)));

  // Once the database answers (here: no chunks for the session) it settles and goes.
  support::CaptureDb::create(home()).close();
  ASSERT_TRUE(run_step().has_value());
  auto second = json::Json::parse(server_.requests_to(kSessions).at(1).body);
  EXPECT_EQ(second["manifest"]["uploads_settled"], true);
  EXPECT_EQ(second["manifest"]["expected_video_ids"], json::Json::array());
  EXPECT_FALSE(std::filesystem::exists(file(kLeftOpen)));
}

TEST_F(SessionManifestTest, AFailedPostStopsTheStepAndKeepsTheFiles) {
  // The constant names carry no meaning here: all three are plain ended sessions without the
  // acknowledged flag, so each would be sent and deleted if the server accepted it.
  for (const char* id : {kAcknowledged, kSettled, kLeftOpen})
    ASSERT_TRUE(save(ended(id)).has_value());
  server_.enqueue_reply(kSessions, ScriptedReply::json(500, R"({"error":"boom"})"));
  auto result = run_step();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(
      result.error().starts_with("Session manifest upload failed (500 Internal Server Error): "))
      << result.error();
  // One request for three files shows that the step stopped at the first failure, whichever file
  // the directory listing gave first.
  EXPECT_EQ(server_.requests_to(kSessions).size(), 1U);
  for (const char* id : {kAcknowledged, kSettled, kLeftOpen})
    EXPECT_TRUE(std::filesystem::exists(file(id))) << id;

  // The failed pass left all files in place, so this one posts again and meets the 401, which has
  // its own error prefix.
  server_.enqueue_reply(kSessions, ScriptedReply::json(401, R"({"error":"jwt expired"})"));
  auto expired = run_step();
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().starts_with("AUTH_EXPIRED: ")) << expired.error();
}

// Whether a finished session's uploads settled is read from the upload state: without it
// the step waits, sending and deleting nothing.
TEST_F(SessionManifestTest, AnUnreadableUploadStateStopsTheStep) {
  StoredSession finished = ended(kSettled);
  finished.manifest.expected_video_ids = std::vector<std::int64_t>{1};
  ASSERT_TRUE(save(finished).has_value());
  // The content is valid and lists video 1 as uploaded, so the session would settle if the file
  // could be read; only the failed read holds it back.
  const support::UnreadableStateFile uploads(
      home() / ".screenpipe" / "velto-recording-upload-state.json",
      R"({"schema_version":4,"uploads":{"video:1":{"kind":"video","local_chunk_id":1,)"
      R"("status":"uploaded","size_bytes":1,"attempts":1}},"image_uploads":{}})");
  auto result = run_step();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to read media upload state ")) << result.error();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(std::filesystem::exists(file(kSettled)));
  // Loading may move an unusable state file aside, but one that merely cannot be read has to stay
  // where it is.
  EXPECT_TRUE(uploads.untouched());
}

// The first run has no sessions folder and succeeds with nothing to do. The second meets only
// files it must pass over, and still succeeds.
TEST_F(SessionManifestTest, NoFolderOddNamesAndUnreadableFiles) {
  ASSERT_TRUE(run_step().has_value());
  EXPECT_TRUE(server_.requests().empty());

  support::CapturedLogs logs;
  const auto dir = home() / ".screenpipe" / "recording-sessions";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "notes.txt") << "x";
  // The extension check is case-sensitive, so this file is passed over.
  std::ofstream(dir / (std::string(kSettled) + ".JSON")) << "x";
  // A name that is only `.json` counts as a stem with no extension, so the extension check already
  // drops it.
  std::ofstream(dir / ".json") << "x";
  // A valid ID with broken content, while `abc.json` below has parseable content under an invalid
  // ID. Both end as a logged skip, and the file is kept.
  std::ofstream(dir / (std::string(kAcknowledged) + ".json")) << "{broken";
  std::ofstream(dir / "abc.json") << "{}";
  ASSERT_TRUE(run_step().has_value());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(std::filesystem::exists(dir / (std::string(kAcknowledged) + ".json")));
  const std::string text = logs.all_text();
  EXPECT_NE(text.find("Skipping unreadable session manifest abc: Invalid recording session ID"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(std::string("Skipping unreadable session manifest ") + kAcknowledged),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace framewell::sync::session_health
