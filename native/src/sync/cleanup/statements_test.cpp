#include "sync/cleanup/statements.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "support/capture_db.h"
#include "support/temp_home.h"
#include "sync/session/health.h"

namespace framewell::sync::cleanup {
namespace {

constexpr const char* kFuture = "2999-01-01T00:00:00+00:00";

class CleanupStatements : public support::TempHomeTest {
 protected:
  void SetUp() override { db_.emplace(support::CaptureDb::create(home())); }
  std::optional<support::CaptureDb> db_;
};

TEST_F(CleanupStatements, VideoCandidatesFollowTheirFramesOrTheirSession) {
  const auto old = support::timestamp_ago(std::chrono::hours(2));
  db_->add_video_chunk({.id = 1, .file_path = "/v1.mp4"});
  db_->add_frame({.id = 1, .video_chunk_id = 1, .timestamp = old});
  db_->add_video_chunk({.id = 2, .file_path = "/v2.mp4"});  // no frames, no session
  db_->add_video_chunk({.id = 3, .file_path = "/v3.mp4"});
  db_->add_frame({.id = 2, .video_chunk_id = 3, .timestamp = old});
  db_->add_frame({.id = 10, .video_chunk_id = 3, .timestamp = old});  // beyond the cursor
  db_->add_video_chunk({.id = 4,
                        .file_path = "/v4.mp4",
                        .end_time = support::unix_seconds_ago(std::chrono::hours(3)),
                        .session_id = "s"});
  db_->add_frame({.id = 11, .video_chunk_id = 4});  // unsynced, but the session ended
  db_->add_video_chunk({.id = 5, .file_path = "/v5.mp4"});
  db_->add_frame({.id = 3, .video_chunk_id = 5, .timestamp = old});
  db_->exec("UPDATE video_chunks SET evicted_at = 'x' WHERE id = 5");
  db_->close();

  auto connection = *open_db_rw();
  auto candidates = collect_video_chunks(connection, 5, kFuture);
  ASSERT_TRUE(candidates) << candidates.error();
  // Oldest first: chunk 4 by its end time, chunk 1 by its first frame.
  EXPECT_EQ(*candidates, (std::vector<Candidate>{{4, "/v4.mp4"}, {1, "/v1.mp4"}}));

  // Marking keeps an earlier eviction time and skips a row whose path changed.
  ASSERT_TRUE(mark_deleted_recording_paths(connection, "video_chunks",
                                           {{1, "/v1.mp4"}, {4, "/elsewhere.mp4"}, {5, "/v5.mp4"}},
                                           "video chunk"));
  auto again = collect_video_chunks(connection, 5, kFuture);
  EXPECT_EQ(*again, (std::vector<Candidate>{{4, "/v4.mp4"}}));
}

TEST_F(CleanupStatements, AudioWithoutTranscriptionsGoesByItsOwnTime) {
  db_->add_audio_chunk({.id = 1,
                        .file_path = "/a1.wav",
                        .end_time = support::unix_seconds_ago(std::chrono::hours(1))});
  db_->exec("UPDATE audio_chunks SET timestamp = ' ' WHERE id = 1");
  db_->close();
  auto connection = *open_db_rw();
  auto candidates = collect_audio_chunks(connection, 0, kFuture);
  ASSERT_TRUE(candidates) << candidates.error();
  EXPECT_EQ(candidates->size(), 1U);
}

TEST_F(CleanupStatements, SyncedInputEventsGoExceptThoseOfSessionsAwaitingTheirInventory) {
  const std::string waiting = "0b9e3c52-3d0e-4e4a-9a43-7b8f4f7a1c11";
  const std::string open = "5d6e7f80-1a2b-4c3d-8e4f-5a6b7c8d9e0f";
  const std::string ended = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
  db_->add_ui_event({.id = 1, .session_id = waiting});
  db_->add_ui_event({.id = 2, .session_id = "other"});
  db_->add_ui_event({.id = 3});
  db_->add_ui_event({.id = 4, .session_id = open});
  db_->add_ui_event({.id = 5, .session_id = ended});
  db_->add_ui_event({.id = 6});
  db_->close();
  // An unreadable session record counts as awaiting its inventory, and so does a session
  // still open; an ended one has its inventory.
  const auto sessions = home() / ".screenpipe" / "recording-sessions";
  std::filesystem::create_directories(sessions);
  std::ofstream(sessions / (waiting + ".json")) << "{";
  for (const auto& [id, ended_at] :
       {std::pair{open, std::optional<std::string>()},
        std::pair{ended, std::optional<std::string>("2026-01-01T01:00:00+00:00")}}) {
    session_health::StoredSession session;
    session.user_id = "user-1";
    session.manifest.session_id = id;
    session.manifest.started_at = "2026-01-01T00:00:00+00:00";
    session.manifest.ended_at = ended_at;
    ASSERT_TRUE(session_health::save(session));
  }

  auto connection = *open_db_rw();
  EXPECT_EQ(*delete_synced_ui_events(connection, 0, kFuture), 0U);
  EXPECT_EQ(*delete_synced_ui_events(connection, 5, kFuture), 3U);
  auto left =
      *connection.prepare("SELECT group_concat(id) FROM (SELECT id FROM ui_events ORDER BY id)");
  ASSERT_TRUE(*left.step());
  EXPECT_EQ(*left.read_text(0), "1,4,6");
}

// Which ids have no row: told alike whether the ids are close together (one walk over their
// range) or few and far apart (a lookup each); a table without ids tells nothing.
TEST_F(CleanupStatements, IdsWithoutRowsWhateverTheirSpread) {
  for (std::int64_t id : {2, 3, 5, 1'000, 1'000'000}) db_->add_frame({.id = id});
  db_->close();
  auto connection = *open_db_rw();
  const struct {
    const char* name;
    std::set<std::int64_t> ids;
    std::set<std::int64_t> gone;
  } cases[] = {
      {"close together", {1, 2, 3, 4, 5, 6}, {1, 4, 6}},
      {"far apart", {-7, 3, 999, 1'000'000, 4'000'000'000}, {-7, 999, 4'000'000'000}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_without_rows(connection, "frames", c.ids), c.gone);
  }
  EXPECT_EQ(ids_without_rows(connection, "no_such_table", {1, 2}), std::set<std::int64_t>{});
}

TEST_F(CleanupStatements, ProbesOfMissingTablesAndColumns) {
  db_->close();
  auto connection = *open_db_rw();
  EXPECT_FALSE(*has_column(connection, "no_such_table", "id"));
  EXPECT_TRUE(*has_column(connection, "video_chunks", "evicted_at"));
  EXPECT_EQ(*aliased_column_expr_or_none(connection, "video_chunks", "vc"),
            "CAST(vc.end_time AS REAL)");
  EXPECT_EQ(*aliased_column_expr_or_none(connection, "frames", "f"), std::nullopt);
}

}  // namespace
}  // namespace framewell::sync::cleanup
