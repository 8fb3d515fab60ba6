#include <gtest/gtest.h>

#include <functional>

#include "base/ids.h"
#include "support/capture_db.h"
#include "support/temp_home.h"
#include "sync/db_reader/db_reader.h"

namespace framewell::sync::db_reader {
namespace {

using namespace std::chrono_literals;
using support::CaptureDb;
using support::JournalMode;

// The engine owns the database; no read of ours may change a byte of it, whatever journal
// mode the engine runs it in.
class ReadsLeaveTheDatabaseUnchanged : public support::TempHomeTest,
                                       public ::testing::WithParamInterface<JournalMode> {};

TEST_P(ReadsLeaveTheDatabaseUnchanged, AfterEveryKindOfRead) {
  CaptureDb db = CaptureDb::create(home(), support::CaptureSchema::current(), GetParam());
  db.add_video_chunk({.id = 1, .end_time = 100.0, .session_id = "s1"});
  db.add_video_chunk({.id = 2});
  db.add_audio_chunk({.id = 1, .end_time = 100.0});
  for (int frame = 1; frame <= 6; ++frame) {
    db.add_frame({.id = frame,
                  .video_chunk_id = frame <= 3 ? 1 : 2,
                  .timestamp = support::timestamp_ago(std::chrono::minutes(10 - frame)),
                  .full_text = frame % 2 == 0 ? std::optional<std::string>("text") : std::nullopt});
    db.add_ocr({.frame_id = frame});
  }
  db.add_transcription({.audio_chunk_id = 1});
  db.add_speaker({.name = "Ana"});
  db.add_meeting({.meeting_end = support::timestamp_now()});
  db.add_ui_event({.timestamp = support::timestamp_ago(20min), .session_id = "s1"});
  db.add_ui_event({.session_id = "s1"});
  db.add_recording_gap({.session_id = "s1"});
  db.close();
  const std::string before = ids::sha256_file_hex(db.path()).value();

  struct Read {
    const char* name;
    std::function<bool()> run;  // true when the read succeeded
  };
  const Read reads[] = {
      {"pending batch from the start", [] { return fetch_all_pending({}, 100).has_value(); }},
      {"pending batch from the middle",
       [] {
         return fetch_all_pending({.last_synced_frames_id = 3,
                                   .last_synced_ocr_frame_id = 3,
                                   .last_synced_frame_text_id = 1},
                                  2)
             .has_value();
       }},
      {"pending batch job", [] { return pending_batch_job({}, 100).get().has_value(); }},
      {"pending counts", [] { return count_pending(0, 0, 0).has_value(); }},
      {"highest ids", [] { return max_local_ids().has_value(); }},
      {"repair read", [] { return read_local_db_identity().has_value(); }},
      {"session inventory", [] { return session_health_inventory("s1").has_value(); }},
      {"media candidates", [] { return recording_chunks_job(6, 1, 2).get().has_value(); }},
      {"media registration check",
       [] { return media_registration_check_job(6, 1, 2).get().has_value(); }},
      {"schema readiness", [] { return recording_schema_ready(); }},
      {"fingerprint", [] { return local_db_fingerprint().has_value(); }},
  };
  for (const Read& read : reads) {
    SCOPED_TRACE(read.name);
    EXPECT_TRUE(read.run());
    EXPECT_EQ(ids::sha256_file_hex(db.path()).value(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(JournalModes, ReadsLeaveTheDatabaseUnchanged,
                         ::testing::Values(JournalMode::Wal, JournalMode::Delete),
                         [](const auto& info) {
                           return info.param == JournalMode::Wal ? std::string("Wal")
                                                                 : std::string("Delete");
                         });

}  // namespace
}  // namespace framewell::sync::db_reader
