#include "sync/cleanup/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "base/ids.h"
#include "support/capture_db.h"
#include "support/captured_logs.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"
#include "support/test_engine_services.h"
#include "support/unreadable_state_file.h"
#include "sync/cleanup/siblings.h"
#include "sync/cleanup/storage.h"
#include "sync/db_reader/access.h"
#include "sync/db_reader/counts.h"
#include "sync/db_reader/media.h"
#include "sync/pass/loop.h"
#include "sync/session/health.h"

namespace framewell::sync::cleanup {
namespace {

namespace stdfs = std::filesystem;
using media_state::RecordingUploadState;
using types::RecordingChunkKind;

class CleanupRun : public support::TempHomeTest {
 protected:
  void SetUp() override {
    db_.emplace(support::CaptureDb::create(home()));
    manager_ = SyncManager::with_runtime(types::PersistedSyncState{}, {}, parts_.services());
    engine_ = manager_->engine;
    engine_->app_handle.set(AppHandle{std::make_shared<support::RecordingEventSink>()});
  }

  stdfs::path data() const { return home() / ".screenpipe" / "data"; }
  stdfs::path upload_state_file() const {
    return home() / ".screenpipe" / "velto-recording-upload-state.json";
  }

  // A video of `bytes` bytes with one frame a day old, or of a session that ended a day ago.
  stdfs::path add_video(std::int64_t id, std::size_t bytes, std::optional<std::string> path = {},
                        std::optional<std::string> session = {}) {
    const stdfs::path file = path ? stdfs::path(*path) : data() / fmt::format("v{}.mp4", id);
    if (!path) {
      stdfs::create_directories(file.parent_path());
      std::ofstream(file) << std::string(bytes, static_cast<char>('a' + id % 26));
    }
    support::VideoChunk chunk;
    chunk.id = id;
    chunk.file_path = file.string();
    chunk.end_time = support::unix_seconds_ago(std::chrono::hours(24) - std::chrono::minutes(id));
    chunk.session_id = session;
    db_->add_video_chunk(chunk);
    db_->add_frame(
        {.video_chunk_id = id,
         .timestamp = support::timestamp_ago(std::chrono::hours(24) - std::chrono::minutes(id))});
    return file;
  }

  void confirm(std::int64_t id, const stdfs::path& file, std::optional<std::string> sha = {}) {
    RecordingUploadState state = RecordingUploadState::load().value();
    state.mark_uploaded(RecordingChunkKind::Video, id, fmt::format("obj-{}", id));
    auto& entry = state.uploads.at(fmt::format("video:{}", id));
    std::error_code error;
    entry.size_bytes = stdfs::file_size(file, error);
    entry.sha256 = sha ? *sha : media_state::read_file_sha256(file).value_or("");
    ASSERT_TRUE(state.save());
  }

  // The sync state as a pass would leave it: this database, every row synced.
  void synced() {
    db_->close();
    engine_->persisted.with([](types::PersistedSyncState& state) {
      state.local_db_fingerprint = *db_reader::local_db_fingerprint();
      const auto ids = *db_reader::max_local_ids();
      state.last_synced_frames_id = ids.max_frame_id;
      state.last_synced_video_chunk_metadata_id = ids.max_video_chunk_id;
    });
  }

  std::optional<std::string> evicted_at(std::int64_t id) const {
    auto connection = *db_reader::open_db();
    auto statement = *connection.prepare("SELECT evicted_at FROM video_chunks WHERE id = ?1");
    (void)statement.bind_int64(1, id);
    (void)statement.step();
    return *statement.read_optional_text(0);
  }

  support::TestEngineParts parts_;
  std::optional<support::CaptureDb> db_;
  std::shared_ptr<SyncManager> manager_;
  std::shared_ptr<SyncEngine> engine_;
};

TEST_F(CleanupRun, OnlyTheConfirmedAndMatchingVideoIsDeleted) {
  const auto v1 = add_video(1, 1'000);
  const auto v2 = add_video(2, 2'000);
  const auto v3 = add_video(3, 3'000);
  confirm(1, v1);
  confirm(2, v2, std::string(64, '0'));
  synced();

  auto stats = trigger_cleanup_now(*manager_);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->files_deleted, 1U);
  EXPECT_EQ(stats->bytes_freed, 1'000U);
  EXPECT_FALSE(stdfs::exists(v1));
  EXPECT_TRUE(stdfs::exists(v2));
  EXPECT_TRUE(stdfs::exists(v3));
  ASSERT_TRUE(evicted_at(1).has_value());
  EXPECT_TRUE(
      std::regex_match(*evicted_at(1), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)")))
      << *evicted_at(1);
  EXPECT_FALSE(evicted_at(2).has_value());
  EXPECT_EQ(engine_->cleanup_stats.get(), *stats);

  // The upload entry of the deleted file retires into the totals: the counts stay as they
  // were, and the chunk, its row marked evicted, is never offered for upload again.
  const auto state = RecordingUploadState::load().value();
  EXPECT_FALSE(state.uploads.contains("video:1"));
  EXPECT_EQ(state.retired_uploads, (media_state::RetiredUploads{1, 1'000}));
  EXPECT_EQ(engine_->get_persisted().recording_uploads_synced, 2U);
  EXPECT_EQ(engine_->get_persisted().recording_upload_uploaded_bytes, 3'000U);
  auto connection = *db_reader::open_db();
  auto candidates = db_reader::fetch_eligible_chunks_with_conn(connection, 1'000, 1'000, 1'000);
  ASSERT_TRUE(candidates) << candidates.error();
  for (const auto& candidate : *candidates) EXPECT_NE(candidate.id, 1);

  // A second pass finds nothing more to do and hashes nothing new.
  auto again = trigger_cleanup_now(*manager_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->files_deleted, 0U);
  EXPECT_EQ(RecordingUploadState::load().value().aggregate(), state.aggregate());
  EXPECT_EQ(engine_->get_persisted().recording_uploads_synced, 2U);
}

// Without the upload state nothing is confirmed: a state that cannot be read fails the run
// before anything is judged, and nothing is saved over it.
TEST_F(CleanupRun, AnUnreadableUploadStateFailsTheRunAndIsKept) {
  const auto v1 = add_video(1, 1'000);
  confirm(1, v1);
  synced();
  const support::UnreadableStateFile state(upload_state_file(),
                                           RecordingUploadState::load().value().serialize());
  auto stats = trigger_cleanup_now(*manager_);
  ASSERT_FALSE(stats);
  EXPECT_TRUE(stats.error().starts_with("Failed to read media upload state ")) << stats.error();
  EXPECT_TRUE(stdfs::exists(v1));
  EXPECT_TRUE(state.untouched());
}

// An entry goes once its file was deleted after a confirmed upload, or once its file and
// its row are both gone, whoever removed them; the synced counts keep what it counted, and
// an unfinished one no longer counts as pending. One that a session file still waiting to
// be sent names stays, as does one whose row is still there.
TEST_F(CleanupRun, EntriesWithoutFileAndRowAreDroppedAndTheCountsStay) {
  add_video(1, 1'000);
  const auto v2 = add_video(2, 200);
  const auto v3 = add_video(3, 300);
  add_video(4, 400);
  {
    RecordingUploadState state;
    for (std::int64_t id : {1, 2, 4, 7, 8, 9}) {
      state.mark_uploaded(RecordingChunkKind::Video, id, "obj");
      state.uploads.at(fmt::format("video:{}", id)).size_bytes = 100;
    }
    state.compact_deleted_recording_entries({"video:1", "video:7", "video:8"});
    state.mark_local_file_deleted(RecordingChunkKind::Video, 10);
    state.defer_upload(RecordingChunkKind::Video, 3, "later");
    state.uploads.at("video:3").size_bytes = 300;
    ASSERT_TRUE(state.save());
  }
  // The engine removes chunks 2 (uploaded) and 3 (not yet), rows and files.
  db_->exec("DELETE FROM frames WHERE video_chunk_id IN (2, 3)");
  db_->exec("DELETE FROM video_chunks WHERE id IN (2, 3)");
  stdfs::remove(v2);
  stdfs::remove(v3);
  synced();
  const auto before = RecordingUploadState::load().value().aggregate();
  ASSERT_EQ(before.pending, 1U);
  engine_->persisted.with([&](types::PersistedSyncState& persisted) {
    media_state::write_recording_counters(persisted, before);
  });
  session_health::StoredSession waiting;
  waiting.user_id = "user-1";
  waiting.manifest.session_id = "33333333-3333-4333-8333-333333333333";
  waiting.manifest.started_at = "2025-03-01T09:30:00+00:00";
  waiting.manifest.ended_at = "2025-03-01T10:30:00+00:00";
  waiting.manifest.finalized = true;
  waiting.manifest.expected_video_ids = std::vector<std::int64_t>{8};
  ASSERT_TRUE(session_health::save(waiting));
  // Not a session's name: never sent, so it keeps nothing.
  std::ofstream(home() / ".screenpipe" / "recording-sessions" / "notes.json") << "{";

  ASSERT_TRUE(trigger_cleanup_now(*manager_));
  const auto state = RecordingUploadState::load().value();
  std::set<std::string> left;
  for (const auto& [key, entry] : state.uploads) left.insert(key);
  EXPECT_EQ(left, (std::set<std::string>{"video:4", "video:8"}));
  const media_state::UploadAggregate nothing_pending{std::nullopt, before.synced, 0, 0,
                                                     before.uploaded_bytes};
  EXPECT_EQ(state.aggregate(), nothing_pending);
  const auto persisted = engine_->get_persisted();
  EXPECT_EQ(persisted.recording_uploads_synced, before.synced);
  EXPECT_EQ(persisted.recording_upload_uploaded_bytes, before.uploaded_bytes);
  EXPECT_EQ(persisted.recording_uploads_pending, 0U);
  EXPECT_EQ(persisted.recording_upload_pending_bytes, 0U);

  // Once the session is gone, so is the entry it kept.
  std::filesystem::remove(*session_health::path(waiting.manifest.session_id));
  ASSERT_TRUE(trigger_cleanup_now(*manager_));
  EXPECT_FALSE(RecordingUploadState::load().value().uploads.contains("video:8"));
  EXPECT_EQ(RecordingUploadState::load().value().aggregate(), nothing_pending);
}

TEST_F(CleanupRun, NothingIsDeletedWhenTheDatabaseOrThePathsAreNotTheOnesExpected) {
  const auto v1 = add_video(1, 1'000);
  confirm(1, v1);
  // A link in the data folder to a file outside, and a row in a neighbouring folder.
  const auto outside = home() / "outside.mp4";
  std::ofstream(outside) << std::string(500, 'o');
  stdfs::create_symlink(outside, data() / "escape.mp4");
  add_video(2, 0, (data() / "escape.mp4").string());
  confirm(2, outside);
  const auto old = home() / ".screenpipe-old" / "v.mp4";
  stdfs::create_directories(old.parent_path());
  std::ofstream(old) << std::string(700, 'x');
  add_video(3, 0, old.string());
  confirm(3, old);
  synced();

  // A recreated database: nothing at all.
  const auto db = support::CaptureDb::path_in(home());
  stdfs::copy_file(db, home() / "copy.sqlite");
  stdfs::remove(db);
  stdfs::copy_file(home() / "copy.sqlite", db);
  auto refused = trigger_cleanup_now(*manager_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Capture database changed; waiting for sync to reconcile cleanup receipts");
  EXPECT_TRUE(stdfs::exists(v1));

  // Once the sync state knows the new database, only the file inside is deleted.
  engine_->persisted.with([](types::PersistedSyncState& state) {
    state.local_db_fingerprint = *db_reader::local_db_fingerprint();
  });
  // The link and the neighbouring folder fail their confirmation and are kept silently.
  auto stats = trigger_cleanup_now(*manager_);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->files_deleted, 1U);
  EXPECT_FALSE(stdfs::exists(v1));
  EXPECT_TRUE(stdfs::exists(outside));
  EXPECT_TRUE(stdfs::is_symlink(data() / "escape.mp4"));
  EXPECT_TRUE(stdfs::exists(old));
}

TEST_F(CleanupRun, PressureDeletesExactlyTheOldestVideosTheGoalNeeds) {
  // Recordings 1,500 bytes over the limit: the goal is 1,501 bytes, two of three videos.
  const auto filler = data() / "filler.bin";
  stdfs::create_directories(data());
  std::ofstream(filler).close();
  ASSERT_EQ(::truncate(filler.c_str(), static_cast<off_t>(STORAGE_PRESSURE_LIMIT_BYTES - 1'500)),
            0);
  std::vector<stdfs::path> videos;
  for (std::int64_t id = 1; id <= 3; ++id) {
    videos.push_back(add_video(id, 1'000));
    confirm(id, videos.back());
  }
  synced();

  // Cleanup switched off: the tick measures and runs a pressure-only pass.
  ASSERT_TRUE(set_cleanup_config(*engine_, false, 3650));
  CleanupTick tick;
  tick.run(*engine_);
  ASSERT_TRUE(engine_->cleanup_stats.get().has_value());
  EXPECT_EQ(engine_->cleanup_stats.get()->files_deleted, 2U);
  // Oldest first: chunk 1 ended earliest (24 h minus its id in minutes ago).
  EXPECT_FALSE(stdfs::exists(videos[0]));
  EXPECT_FALSE(stdfs::exists(videos[1]));
  EXPECT_TRUE(stdfs::exists(videos[2]));
}

TEST_F(CleanupRun, SiblingsOlderThanTheEvictionGoAndNewerOnesStay) {
  const auto video = add_video(1, 1'000, std::nullopt, "2f1c3b9e-8a4d-4e1f-9b2a-5c6d7e8f9a0b");
  stdfs::remove(video);
  db_->exec("UPDATE video_chunks SET evicted_at = '2025-03-01 10:00:00' WHERE id = 1");
  synced();
  auto sibling = [&](const char* suffix, int minute) {
    const auto path = data() / fmt::format("v1.mp4.sb-{}", suffix);
    std::ofstream(path) << "sibling";
    const auto when = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} +
                      std::chrono::hours(9) + std::chrono::minutes(minute);
    stdfs::last_write_time(path, std::chrono::file_clock::from_sys(
                                     std::chrono::time_point_cast<std::chrono::seconds>(when)));
    return path;
  };
  const auto before = sibling("a", 59);
  const auto after = sibling("b", 61);
  const auto other = data() / "w.mp4.sb-a";
  std::ofstream(other) << "x";
  const auto unsuffixed = data() / "v1.mp4.sb-";
  std::ofstream(unsuffixed) << "x";

  auto connection = *open_db_rw();
  auto swept = delete_evicted_video_siblings(connection);
  ASSERT_TRUE(swept) << swept.error();
  EXPECT_EQ(swept->files, 1U);
  EXPECT_EQ(swept->bytes, 7U);
  EXPECT_FALSE(stdfs::exists(before));
  EXPECT_TRUE(stdfs::exists(after));
  EXPECT_TRUE(stdfs::exists(other));
  EXPECT_TRUE(stdfs::exists(unsuffixed));
}

TEST_F(CleanupRun, AnOutOfRangeRetentionFailsBeforeAnythingIsDeleted) {
  const auto video = add_video(1, 1'000, std::nullopt, "2f1c3b9e-8a4d-4e1f-9b2a-5c6d7e8f9a0b");
  confirm(1, video);
  stdfs::remove(video);
  db_->exec("UPDATE video_chunks SET evicted_at = '2025-03-01 10:00:00' WHERE id = 1");
  std::ofstream(data() / "v1.mp4.sb-a") << "sibling";
  stdfs::last_write_time(data() / "v1.mp4.sb-a",
                         std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
                             std::chrono::sys_days{std::chrono::year{2025} / 1 / 1})));
  synced();
  auto failed = run_cleanup_now(*engine_, true, 4'294'967'295U);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(stdfs::exists(data() / "v1.mp4.sb-a"));
}

TEST_F(CleanupRun, EveryKindOfConfirmedMediaGoesWithTheMirroredInputEvents) {
  const auto video = add_video(1, 1'000);
  confirm(1, video);
  const auto audio = data() / "a2.wav";
  std::ofstream(audio) << std::string(400, 'w');
  db_->add_audio_chunk({.id = 2,
                        .file_path = audio.string(),
                        .timestamp = support::timestamp_ago(std::chrono::hours(24))});
  const auto image = data() / "frames" / "i5.jpg";
  stdfs::create_directories(image.parent_path());
  std::ofstream(image) << std::string(300, 'i');
  {
    RecordingUploadState state = RecordingUploadState::load().value();
    state.mark_uploaded(RecordingChunkKind::Audio, 2, "obj-a2");
    media_state::ImageUploadEntry entry;
    entry.local_frame_id = 5;
    entry.status = media_state::UploadStatus::Uploaded;
    entry.object_key = "obj-i5";
    entry.source_path = image.string();
    entry.timestamp = support::timestamp_ago(std::chrono::hours(24));
    state.image_uploads["snapshot:5"] = entry;
    ASSERT_TRUE(state.save());
  }
  for (int event = 1; event <= 3; ++event)
    db_->add_ui_event({.id = event, .timestamp = support::timestamp_ago(std::chrono::hours(24))});
  synced();
  // The mirror has delivered the first two input events.
  engine_->persisted.with(
      [](types::PersistedSyncState& state) { state.mirror_cursors["ui_events"].local_id = 2; });

  auto stats = trigger_cleanup_now(*manager_);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_FALSE(stdfs::exists(video));
  EXPECT_FALSE(stdfs::exists(audio));
  EXPECT_FALSE(stdfs::exists(image));
  EXPECT_EQ(stats->files_deleted, 3U);
  EXPECT_EQ(stats->bytes_freed, 1'000U + 400 + 300);
  EXPECT_EQ(stats->ui_events_deleted, 2U);
  auto connection = *db_reader::open_db();
  auto left = *connection.prepare("SELECT group_concat(id) FROM ui_events");
  ASSERT_TRUE(*left.step());
  EXPECT_EQ(*left.read_optional_text(0), "3");
  // Every deleted file's entry retired into the totals.
  const auto state = RecordingUploadState::load().value();
  EXPECT_TRUE(state.uploads.empty());
  EXPECT_TRUE(state.image_uploads.empty());
  EXPECT_EQ(state.retired_uploads.synced, 2U);
  EXPECT_EQ(state.retired_image_uploads.synced, 1U);
}

TEST_F(CleanupRun, PressureStartsExactlyAtTheLimit) {
  const auto filler = data() / "filler.bin";
  stdfs::create_directories(data());
  std::ofstream(filler).close();
  std::vector<stdfs::path> videos;
  for (std::int64_t id = 1; id <= 2; ++id) {
    videos.push_back(add_video(id, 1'000));
    confirm(id, videos.back());
  }
  synced();
  ASSERT_TRUE(set_cleanup_config(*engine_, false, 3650));
  const auto recordings_at = [&](std::uint64_t total) {
    ASSERT_EQ(::truncate(filler.c_str(), static_cast<off_t>(total - 2'000)), 0);
    ASSERT_EQ(*get_recording_disk_usage(), total);
  };
  CleanupTick tick;

  recordings_at(STORAGE_PRESSURE_LIMIT_BYTES - 1);
  tick.run(*engine_);
  EXPECT_TRUE(stdfs::exists(videos[0]));
  EXPECT_TRUE(stdfs::exists(videos[1]));

  // At 19,327,352,832 bytes one byte must go: the oldest video.
  recordings_at(STORAGE_PRESSURE_LIMIT_BYTES);
  tick.run(*engine_);
  ASSERT_TRUE(engine_->cleanup_stats.get().has_value());
  EXPECT_EQ(engine_->cleanup_stats.get()->files_deleted, 1U);
  EXPECT_FALSE(stdfs::exists(videos[0]));
  EXPECT_TRUE(stdfs::exists(videos[1]));
}

// Whether the pass has the file open, as a reader of /proc sees it.
bool process_has_open(const stdfs::path& file) {
  std::error_code error;
  for (stdfs::directory_iterator it("/proc/self/fd", error);
       !error && it != stdfs::directory_iterator(); it.increment(error)) {
    std::error_code gone;
    if (stdfs::read_symlink(it->path(), gone) == file) return true;
  }
  return false;
}

TEST_F(CleanupRun, QuittingDuringAPassOverALargeVideoReturnsAtOnceAndKeepsIt) {
  // 16 GiB of zeros, sparse (below the storage pressure line); its upload is confirmed, so
  // the pass hashes all of it, which takes about half a minute here.
  const auto big = data() / "big.mp4";
  stdfs::create_directories(data());
  std::ofstream(big).close();
  ASSERT_EQ(::truncate(big.c_str(), off_t{16} << 30), 0);
  add_video(1, 0, big.string());
  confirm(1, big, "07d217ebccc55480b7afa191674ec5da87f2d14efbc04dbc7e40efe345f16776");
  synced();

  auto loops = engine::start_loop(engine_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!process_has_open(big) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(process_has_open(big)) << "the tick's pass never began hashing";

  const auto quitting = std::chrono::steady_clock::now();
  loops->stop();
  // A quarter of what hashing the rest would take: the stop cut the hash short.
  EXPECT_LT(std::chrono::steady_clock::now() - quitting, std::chrono::seconds(8));
  EXPECT_TRUE(stdfs::exists(big));
  EXPECT_EQ(stdfs::file_size(big), std::uintmax_t{16} << 30);
  EXPECT_FALSE(evicted_at(1).has_value());
  EXPECT_FALSE(RecordingUploadState::load().value().uploads.at("video:1").local_file_deleted);
}

TEST_F(CleanupRun, TheSettingsSaveAnswersWithItsOwnOutcome) {
  // Another save (the sync pass's) keeps writing the engine's last outcome meanwhile.
  struct Case {
    const char* name;
    bool save_fails;
    std::optional<std::string> others_outcome;
  };
  const Case cases[] = {
      {"a good save beside failing ones", false, "Permission denied"},
      {"a failed save beside good ones", true, std::nullopt},
  };
  const auto state_file = home() / ".screenpipe" / "velto-sync-state.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    stdfs::remove_all(state_file, ignored);
    // A folder where the file belongs: the save cannot replace it.
    if (c.save_fails) stdfs::create_directories(state_file / "x");
    std::atomic<bool> done{false};
    std::jthread other([&] {
      while (!done.load()) engine_->last_save_error.set(c.others_outcome);
    });
    testing::internal::CaptureStderr();
    int wrong = 0;
    for (int save = 0; save < 50; ++save)
      wrong += set_cleanup_config(*engine_, true, 7).has_value() == c.save_fails;
    done.store(true);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(CleanupRun, AnUnconfirmedCandidateOutsideIsKeptSilently) {
  const auto outside = home() / ".screenpipe-old" / "v.mp4";
  stdfs::create_directories(outside.parent_path());
  std::ofstream(outside) << "x";
  const std::vector<CleanupFileTarget> targets{{outside.string(), {"video:9"}, 9}};
  for (const bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed);
    testing::internal::CaptureStderr();
    auto result =
        delete_files(targets, "video", 1, [&](const CleanupFileTarget&) { return confirmed; });
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.files_deleted, 0U);
    EXPECT_TRUE(stdfs::exists(outside));
    // Only a file the cleanup would otherwise delete is worth the line.
    EXPECT_EQ(messages.find("[cleanup] Skipping disallowed path") != std::string::npos, confirmed)
        << messages;
  }
}

std::size_t warnings(const support::CapturedLogs& logs) {
  std::size_t count = 0;
  for (const auto& record : logs.records())
    count += record.message.starts_with("Recording cleanup failed: Capture database changed");
  return count;
}

TEST_F(CleanupRun, TheTickWarnsOncePerDistinctFailureAndWaitsForAFingerprint) {
  support::CapturedLogs logs;
  CleanupTick tick;
  tick.run(*engine_);  // no fingerprint yet: nothing, silently
  engine_->persisted.with(
      [](types::PersistedSyncState& state) { state.local_db_fingerprint = "v1:path=/elsewhere"; });
  for (int i = 0; i < 3; ++i) tick.run(*engine_);
  EXPECT_EQ(warnings(logs), 1U);
  synced();
  tick.run(*engine_);  // a success clears the memory
  engine_->persisted.with(
      [](types::PersistedSyncState& state) { state.local_db_fingerprint = "v1:path=/elsewhere"; });
  tick.run(*engine_);
  EXPECT_EQ(warnings(logs), 2U);
}

TEST_F(CleanupRun, DeleteFilesSkipsPathsOutsideAndStopsAtItsGoal) {
  stdfs::create_directories(data());
  std::vector<CleanupFileTarget> targets;
  for (int id = 1; id <= 3; ++id) {
    const auto path = data() / fmt::format("a{}.wav", id);
    std::ofstream(path) << std::string(100, 'a');
    targets.push_back({path.string(), {fmt::format("audio:{}", id)}, id});
  }
  // A name with a terminal escape, a C1 CSI, a line separator and a line break: printed, it
  // would recolour the terminal and forge a second line.
  const auto outside = home() / "out\x1b[31m\xc2\x9b\xe2\x80\xa8\nside.wav";
  std::ofstream(outside) << "x";
  targets.insert(targets.begin(), CleanupFileTarget{outside.string(), {"audio:9"}, 9});
  targets.push_back({(data() / "gone.wav").string(), {"audio:4"}, 4});

  testing::internal::CaptureStderr();
  auto first = delete_files(targets, "audio", 150);
  const std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first.files_deleted, 2U);
  EXPECT_EQ(first.bytes_freed, 200U);
  EXPECT_EQ(first.keys, (std::set<std::string>{"audio:1", "audio:2"}));
  EXPECT_TRUE(stdfs::exists(outside));
  EXPECT_NE(messages.find("[cleanup] Skipping disallowed path outside .screenpipe (audio 9): " +
                          home().string() + "/out\\x1b[31m\\u009b\\u2028\\nside.wav\n"),
            std::string::npos)
      << messages;
  EXPECT_EQ(messages.find_first_of("\x1b\r"), std::string::npos) << messages;
  EXPECT_EQ(messages.find("\xc2\x9b"), std::string::npos) << messages;
  EXPECT_EQ(messages.find("\xe2\x80\xa8"), std::string::npos) << messages;

  // Without a goal the rest goes; a file already gone counts as deleted but not as freed.
  testing::internal::CaptureStderr();
  auto rest = delete_files(targets, "audio");
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(rest.files_deleted, 1U);
  EXPECT_EQ(rest.deleted.size(), 4U);
  EXPECT_TRUE(rest.keys.contains("audio:4"));
}

// Another process swaps a folder below ~/.screenpipe for a link to elsewhere and back, as
// fast as it can, while the cleanup checks and deletes a file in it: whatever the timing,
// nothing outside is deleted. Bounded by rounds and by time.
TEST_F(CleanupRun, AFolderSwappedForALinkNeverLeadsTheDeletionOutside) {
  constexpr int kRounds = 3000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const stdfs::path folder = data() / "day";
  const stdfs::path spare = data() / "day-spare";
  const stdfs::path outside = home() / "elsewhere";
  stdfs::create_directories(folder);
  stdfs::create_directories(outside);
  std::ofstream(outside / "v.mp4") << "not ours";
  stdfs::create_directory_symlink(outside, spare);
  // Follows the real folder through every rename, so the file inside can be put back.
  const int real_folder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(real_folder, 0);

  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    while (!stop) {
      (void)::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE);
    }
  });
  const std::vector<CleanupFileTarget> targets{{(folder / "v.mp4").string(), {"video:1"}, 1}};
  testing::internal::CaptureStderr();
  int rounds = 0;
  for (; rounds < kRounds && std::chrono::steady_clock::now() < deadline; ++rounds) {
    const int file = ::openat(real_folder, "v.mp4", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (file >= 0) ::close(file);
    (void)delete_files(targets, "video");
    if (!stdfs::exists(outside / "v.mp4")) break;
  }
  stop = true;
  swapper.join();
  (void)testing::internal::GetCapturedStderr();
  ::close(real_folder);
  EXPECT_TRUE(stdfs::exists(outside / "v.mp4")) << "deleted outside in round " << rounds;
  EXPECT_GT(rounds, 0);
}

TEST(UiEventCleanupCursor, StaysBelowTheFirstFailedRow) {
  types::PersistedSyncState state;
  EXPECT_EQ(ui_event_cleanup_cursor(state), 0);
  state.mirror_cursors["ui_events"].local_id = 500;
  EXPECT_EQ(ui_event_cleanup_cursor(state), 500);
  auto failed = [](std::optional<std::int64_t> id) {
    types::MirrorFailedRow row;
    row.key.local_id = id;
    return row;
  };
  state.mirror_failed_rows["ui_events"] = {failed(120), failed(90), failed(std::nullopt)};
  EXPECT_EQ(ui_event_cleanup_cursor(state), 89);
  state.mirror_failed_rows["ui_events"].push_back(failed(0));
  EXPECT_EQ(ui_event_cleanup_cursor(state), 0);
}

TEST(RetentionCutoff, TextAndRange) {
  const auto now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours(9) +
                   std::chrono::minutes(30) + std::chrono::microseconds(123456);
  EXPECT_EQ(*retention_cutoff(now, 0), "2025-03-01T09:30:00.123456+00:00");
  EXPECT_EQ(*retention_cutoff(now, 1), "2025-02-28T09:30:00.123456+00:00");
  EXPECT_EQ(*retention_cutoff(now, 700'000), "0108-08-18T09:30:00.123456+00:00");
  EXPECT_FALSE(retention_cutoff(now, 4'294'967'295U));
}

}  // namespace
}  // namespace framewell::sync::cleanup
