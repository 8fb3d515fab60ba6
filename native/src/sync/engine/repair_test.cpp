#include "sync/engine/repair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "base/files/fs.h"
#include "support/capture_db.h"
#include "support/deep_tree.h"
#include "support/fake_workspace_server.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"
#include "support/test_engine_services.h"
#include "support/unreadable_state_file.h"
#include "sync/db_reader/db_reader.h"
#include "sync/engine/engine.h"
#include "sync/engine/mod.h"
#include "sync/engine/state.h"

namespace framewell::sync {
namespace {

using engine::LocalDbRepairDecision;
using engine::OwnerNamespaceDecision;
using types::PersistedSyncState;

// ---- decisions ----------------------------------------------------------------------------

PersistedSyncState with_owner(const char* user, const char* url) {
  PersistedSyncState state;
  state.sync_user_id = user;
  state.workspace_url = url;
  return state;
}

PersistedSyncState with_progress(PersistedSyncState state) {
  state.last_synced_frames_id = 7;
  return state;
}

TEST(OwnerNamespaceDecision, Table) {
  struct Case {
    const char* name;
    PersistedSyncState state;
    const char* user;
    const char* url;
    OwnerNamespaceDecision expected;
  };
  PersistedSyncState device_only;
  device_only.supabase_device_id = "device-1";
  PersistedSyncState blank_device;
  blank_device.supabase_device_id = "  ";
  PersistedSyncState counters_only;
  counters_only.image_uploads_pending = 1;
  PersistedSyncState mirror_only;
  mirror_only.mirror_cursors["frames"] = {};
  PersistedSyncState user_only_with_progress = with_progress({});
  user_only_with_progress.sync_user_id = "u1";
  PersistedSyncState blank_user = with_owner(" \t", "https://w.example");

  const Case cases[] = {
      {"fresh state records the owner", {}, "u1", "https://w.example", {false, true}},
      {"same owner changes nothing",
       with_owner("u1", "https://w.example"),
       "u1",
       "https://w.example",
       {false, false}},
      {"another user rotates",
       with_owner("u1", "https://w.example"),
       "u2",
       "https://w.example",
       {true, true}},
      {"same user, another server rotates",
       with_owner("u1", "https://w.example"),
       "u1",
       "https://other.example",
       {true, true}},
      {"stored texts are trimmed",
       with_owner(" u1 ", "https://w.example\n"),
       "u1",
       "https://w.example",
       {false, false}},
      {"given texts are trimmed too",
       with_owner("u1", "https://w.example"),
       "u1",
       "https://w.example ",
       {false, false}},
      {"progress without an owner rotates",
       with_progress({}),
       "u1",
       "https://w.example",
       {true, true}},
      {"progress with only a user rotates even for that user",
       user_only_with_progress,
       "u1",
       "https://w.example",
       {true, true}},
      {"a stored device id is progress", device_only, "u1", "https://w.example", {true, true}},
      {"a blank device id is not progress", blank_device, "u1", "https://w.example", {false, true}},
      {"a counter is progress", counters_only, "u1", "https://w.example", {true, true}},
      {"a mirror record is progress", mirror_only, "u1", "https://w.example", {true, true}},
      {"a blank stored user counts as absent",
       blank_user,
       "u1",
       "https://w.example",
       {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine::owner_namespace_decision(c.state, c.user, c.url), c.expected);
  }
}

TEST(LocalDbRepairDecision, Table) {
  const db_reader::LocalMaxIds maxima{.max_frame_id = 100,
                                      .max_ocr_frame_id = 90,
                                      .max_transcription_id = 50,
                                      .max_video_chunk_id = 10,
                                      .max_speaker_id = 5,
                                      .max_meeting_id = 3};
  auto without_ocr = maxima;
  without_ocr.max_ocr_frame_id.reset();
  struct Case {
    const char* name;
    void (*change)(PersistedSyncState&);
    db_reader::LocalMaxIds maxima;
    const char* fingerprint;
    LocalDbRepairDecision expected;
  };
  const Case cases[] = {
      {"no stored fingerprint, cursors within: record only",
       [](PersistedSyncState&) {},
       maxima,
       "fp-1",
       {false, true}},
      {"no stored fingerprint, a cursor above its maximum: rewind",
       [](PersistedSyncState& s) { s.last_synced_meetings_id = 4; },
       maxima,
       "fp-1",
       {true, true}},
      {"same fingerprint, cursors at their maxima",
       [](PersistedSyncState& s) {
         s.local_db_fingerprint = "fp-1";
         s.last_synced_frames_id = 100;
         s.last_synced_ocr_frame_id = 90;
         s.last_synced_video_chunk_metadata_id = 10;
       },
       maxima,
       "fp-1",
       {false, false}},
      {"same fingerprint, frame-text cursor above the highest frame",
       [](PersistedSyncState& s) {
         s.local_db_fingerprint = "fp-1";
         s.last_synced_frame_text_id = 101;
       },
       maxima,
       "fp-1",
       {true, false}},
      {"another fingerprint: rewind and record",
       [](PersistedSyncState& s) { s.local_db_fingerprint = "fp-0"; },
       maxima,
       "fp-1",
       {true, true}},
      {"a stored fingerprint is compared trimmed",
       [](PersistedSyncState& s) { s.local_db_fingerprint = " fp-1 "; },
       maxima,
       "fp-1",
       {false, false}},
      {"a blank stored fingerprint counts as absent",
       [](PersistedSyncState& s) { s.local_db_fingerprint = " "; },
       maxima,
       "fp-1",
       {false, true}},
      {"OCR cursor above the OCR maximum",
       [](PersistedSyncState& s) {
         s.local_db_fingerprint = "fp-1";
         s.last_synced_ocr_frame_id = 91;
       },
       maxima,
       "fp-1",
       {true, false}},
      {"OCR cursor not compared without an OCR table",
       [](PersistedSyncState& s) {
         s.local_db_fingerprint = "fp-1";
         s.last_synced_ocr_frame_id = 1000;
       },
       without_ocr,
       "fp-1",
       {false, false}},
      {"transcription cursor above",
       [](PersistedSyncState& s) { s.last_synced_transcriptions_id = 51; },
       maxima,
       "fp-1",
       {true, true}},
      {"video chunk cursor above",
       [](PersistedSyncState& s) { s.last_synced_video_chunk_metadata_id = 11; },
       maxima,
       "fp-1",
       {true, true}},
      {"speaker cursor above",
       [](PersistedSyncState& s) { s.last_synced_speakers_id = 6; },
       maxima,
       "fp-1",
       {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PersistedSyncState state;
    c.change(state);
    EXPECT_EQ(engine::local_db_repair_decision(state, c.maxima, c.fingerprint), c.expected);
  }
}

TEST(StateResets, OwnerChangeKeepsTheFingerprintAndDatabaseResetKeepsTheOwner) {
  PersistedSyncState state = with_progress(with_owner("u1", "https://w.example"));
  state.supabase_device_id = "device-1";
  state.local_db_fingerprint = "fp-1";
  state.recording_uploads_synced = 3;
  state.last_media_upload_error = "x";
  state.mirror_failed_rows["ui_events"] = {};
  state.last_sync_at = "2025-01-01T00:00:00Z";
  state.cleanup_enabled = false;
  const std::string old_machine = state.machine_id;

  PersistedSyncState owner = state;
  engine::reset_persisted_state_after_owner_change(owner, "u2 ", " https://x.example");
  EXPECT_NE(owner.machine_id, old_machine);
  EXPECT_EQ(owner.machine_id.size(), 36U);
  EXPECT_FALSE(owner.supabase_device_id.has_value());
  EXPECT_EQ(owner.sync_user_id, "u2");
  EXPECT_EQ(owner.workspace_url, "https://x.example");
  EXPECT_EQ(owner.local_db_fingerprint, "fp-1");
  EXPECT_FALSE(engine::carries_progress(owner));
  EXPECT_FALSE(owner.last_media_upload_error.has_value());
  EXPECT_EQ(owner.last_sync_at, state.last_sync_at);
  EXPECT_FALSE(owner.cleanup_enabled);

  PersistedSyncState database = state;
  engine::reset_persisted_state_after_local_db_reset(database, "fp-2");
  EXPECT_NE(database.machine_id, old_machine);
  EXPECT_EQ(database.local_db_fingerprint, "fp-2");
  EXPECT_EQ(database.sync_user_id, "u1");
  EXPECT_FALSE(engine::carries_progress(database));
}

// ---- the repair on a temporary home ---------------------------------------------------------

constexpr const char* kUser = "user-1";
constexpr const char* kServer = "https://workspace.example";

class RepairTest : public support::TempHomeTest {
 protected:
  void build(PersistedSyncState state = {}) {
    auto services = parts_.services();
    services.before_preview_clear = [this] {
      if (before_clear_) before_clear_();
    };
    manager_ = SyncManager::with_runtime(std::move(state), {}, std::move(services));
    engine_ = manager_->engine;
    // Writes reach the disk once the engine has an application handle.
    engine_->app_handle.set(AppHandle{std::make_shared<support::RecordingEventSink>()});
  }

  std::filesystem::path media_state_file() const {
    return home() / ".screenpipe" / "velto-recording-upload-state.json";
  }
  std::filesystem::path preview_dir() const {
    return home() / ".screenpipe" / "velto-preview-images";
  }
  void write_media_state(const std::string& text) {
    std::filesystem::create_directories(home() / ".screenpipe");
    std::ofstream(media_state_file()) << text;
  }
  json::Json read_media_state() const { return *json::parse(*fs::read_file(media_state_file())); }
  PersistedSyncState read_state_file() const {
    return *state::decode_state_value(*json::parse(*fs::read_file(*state::sync_state_path())));
  }
  Result<std::optional<std::string>> prepare(const char* user = kUser,
                                             const char* server = kServer) {
    return engine_->prepare_telemetry_scope(user, server);
  }

  support::TestEngineParts parts_;
  std::shared_ptr<SyncManager> manager_;
  std::shared_ptr<SyncEngine> engine_;
  // Runs at the start of every preview deletion (a slow disk, a large folder).
  std::function<void()> before_clear_;
};

const char* kOldMediaState = R"({
  "schema_version": 2,
  "uploads": {
    "video:1": {"kind": "video", "local_chunk_id": 1, "status": "uploaded_pending_confirmation",
                "size_bytes": 10, "attempts": 2, "object_key": "k1"}
  },
  "image_uploads": {
    "image:5:snapshot": {"local_frame_id": 5, "source_type": "snapshot", "status": "uploaded",
                         "size_bytes": 300, "timestamp": "t", "attempts": 1},
    "image:6:snapshot": {"local_frame_id": 6, "source_type": "snapshot", "status": "failed",
                         "size_bytes": 40, "timestamp": "t", "attempts": 3, "last_error": "gone"}
  }
})";

TEST_F(RepairTest, FreshStateAndReadyDatabaseRecordOwnerAndFingerprintWithoutRotation) {
  support::CaptureDb::create(home());
  build();
  const std::string machine = engine_->get_persisted().machine_id;
  auto scope = prepare();
  ASSERT_TRUE(scope.has_value()) << scope.error();
  EXPECT_EQ(*scope, machine);
  auto state = engine_->get_persisted();
  EXPECT_EQ(state.sync_user_id, kUser);
  EXPECT_EQ(state.workspace_url, kServer);
  EXPECT_EQ(state.local_db_fingerprint, *db_reader::local_db_fingerprint());
  EXPECT_EQ(read_state_file(), state);
  // A missing media upload state is already current: nothing is written for it.
  EXPECT_FALSE(std::filesystem::exists(media_state_file()));
}

TEST_F(RepairTest, OwnerChangeRotatesTheNamespaceAndEmptiesTheMediaState) {
  support::CaptureDb::create(home());
  build();
  ASSERT_TRUE(prepare().has_value());
  {
    auto state = engine_->persisted.lock();
    state->last_synced_frames_id = 0;
    state->supabase_device_id = "device-of-user-1";
    state->recording_uploads_synced = 4;
  }
  write_media_state(kOldMediaState);
  std::filesystem::create_directories(preview_dir() / "nested");
  std::ofstream(preview_dir() / "nested" / "5.jpg") << "jpeg";
  engine_->mirror_support.set(MirrorSupport::Supported);
  engine_->pending_counts.set(db_reader::PendingCounts{1, 2, 3});
  engine_->recording_storage.set(RecordingStorageMeasurement{});
  const std::string old_machine = engine_->get_persisted().machine_id;

  auto scope = prepare("user-2");
  ASSERT_TRUE(scope.has_value()) << scope.error();
  auto state = engine_->get_persisted();
  ASSERT_TRUE(scope->has_value());
  EXPECT_EQ(**scope, state.machine_id);
  EXPECT_NE(state.machine_id, old_machine);
  EXPECT_EQ(state.sync_user_id, "user-2");
  EXPECT_FALSE(state.supabase_device_id.has_value());
  EXPECT_EQ(state.recording_uploads_synced, 0U);
  EXPECT_EQ(read_state_file(), state);
  auto media = read_media_state();
  EXPECT_EQ(media["schema_version"], 4);
  EXPECT_TRUE(media["uploads"].empty());
  EXPECT_TRUE(media["image_uploads"].empty());
  EXPECT_FALSE(std::filesystem::exists(preview_dir()));
  EXPECT_EQ(engine_->mirror_support.get(), MirrorSupport::Unknown);
  EXPECT_FALSE(engine_->pending_counts.get().has_value());
  EXPECT_FALSE(engine_->recording_storage.get().has_value());
}

TEST_F(RepairTest, FailedMediaResetLeavesTheOldOwnerSoTheNextCallRetries) {
  build(with_progress(with_owner(kUser, kServer)));
  // A folder where the state file belongs: the reset cannot replace it.
  std::filesystem::create_directories(media_state_file() / "blocker");
  const std::string old_machine = engine_->get_persisted().machine_id;

  auto failed = prepare("user-2");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(
      failed.error().starts_with("Failed to reset recording upload state: Failed to write "
                                 "media upload state "))
      << failed.error();
  auto state = engine_->get_persisted();
  EXPECT_EQ(state.sync_user_id, kUser);
  EXPECT_EQ(state.machine_id, old_machine);
  std::filesystem::remove_all(media_state_file());

  // No capture database: the owner step alone runs, and this time it rotates.
  auto retried = prepare("user-2");
  ASSERT_TRUE(retried.has_value()) << retried.error();
  EXPECT_FALSE(retried->has_value());
  state = engine_->get_persisted();
  EXPECT_EQ(state.sync_user_id, "user-2");
  EXPECT_NE(state.machine_id, old_machine);
  EXPECT_TRUE(read_media_state()["image_uploads"].empty());
}

// The migration needs the whole media upload state: one that cannot be read stops the
// repair (and with it the pass) and is neither migrated nor saved over.
TEST_F(RepairTest, AnUnreadableMediaStateStopsTheRepairAndIsKept) {
  support::CaptureDb::create(home());
  build(with_owner(kUser, kServer));
  const support::UnreadableStateFile media(media_state_file(), kOldMediaState);
  auto failed = prepare();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(
      failed.error().starts_with("Failed to migrate recording upload state: Failed to "
                                 "read media upload state "))
      << failed.error();
  EXPECT_TRUE(media.untouched());
}

// A sync state that could not be read at start stands behind the default record in memory:
// no pass, flush or repair may run from it.
TEST_F(RepairTest, NothingRunsFromTheDefaultRecordOfAnUnreadableSyncState) {
  support::CaptureDb::create(home());
  const support::UnreadableStateFile durable(*state::sync_state_path(), "{}");
  build(state::load());
  auto failed = prepare();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), state::held_state_file_error());
  EXPECT_TRUE(durable.untouched());
  std::filesystem::remove(*state::sync_state_path());
  build(state::load());
  EXPECT_TRUE(prepare().has_value());
}

TEST_F(RepairTest, AnAddressWithTrailingBlanksDoesNotRotateAgain) {
  support::CaptureDb::create(home());
  build();
  ASSERT_TRUE(prepare(kUser, "https://workspace.example \n").has_value());
  const auto first = engine_->get_persisted();
  EXPECT_EQ(first.workspace_url, kServer);
  auto second = prepare(kUser, "https://workspace.example \n");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, first.machine_id);
  EXPECT_EQ(engine_->get_persisted(), first);
}

TEST_F(RepairTest, ReplacedDatabaseIsDetectedAndRepaired) {
  auto db = support::CaptureDb::create(home());
  for (int i = 0; i < 5; ++i) db.add_frame();
  db.close();
  build();
  ASSERT_TRUE(prepare().has_value());
  const auto before = engine_->get_persisted();
  {
    auto state = engine_->persisted.lock();
    state->last_synced_frames_id = 5;
    state->supabase_device_id = "device-1";
  }
  engine_->mirror_support.set(MirrorSupport::Supported);
  engine_->pending_counts.set(db_reader::PendingCounts{1, 1, 1});
  write_media_state(kOldMediaState);

  // The engine recreates its database: a new file (new inode) with ids from 1 again. The
  // old file stays open elsewhere so the inode cannot be reused.
  const auto moved = home() / "old-db.sqlite";
  std::filesystem::rename(db.path(), moved);
  auto replaced = support::CaptureDb::create(home());
  for (int i = 0; i < 5; ++i) replaced.add_frame();
  replaced.close();
  ASSERT_NE(*db_reader::local_db_fingerprint(), *before.local_db_fingerprint);

  auto scope = prepare();
  ASSERT_TRUE(scope.has_value()) << scope.error();
  auto state = engine_->get_persisted();
  EXPECT_NE(state.machine_id, before.machine_id);
  EXPECT_EQ(**scope, state.machine_id);
  EXPECT_EQ(state.local_db_fingerprint, *db_reader::local_db_fingerprint());
  EXPECT_EQ(state.last_synced_frames_id, 0);
  EXPECT_FALSE(state.supabase_device_id.has_value());
  EXPECT_EQ(state.sync_user_id, kUser);
  EXPECT_TRUE(read_media_state()["uploads"].empty());
  // A database rotation keeps what the server said about mirroring; the counts are stale.
  EXPECT_EQ(engine_->mirror_support.get(), MirrorSupport::Supported);
  EXPECT_FALSE(engine_->pending_counts.get().has_value());
  EXPECT_EQ(read_state_file(), state);
}

TEST_F(RepairTest, FailedPreviewClearOnAReplacedDatabaseIsRetriedByTheNextCall) {
  support::CaptureDb::create(home());
  PersistedSyncState stored = with_owner(kUser, kServer);
  stored.local_db_fingerprint = "v1:path=/elsewhere";
  build(stored);
  std::filesystem::create_directories(preview_dir());
  std::ofstream(preview_dir() / "5.jpg") << "jpeg";
  ASSERT_TRUE(support::set_immutable(preview_dir() / "5.jpg", true));
  auto failed = prepare();
  support::set_immutable(preview_dir() / "5.jpg", false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Failed to clear preview image cache " +
                                         preview_dir().string() + ": "))
      << failed.error();
  EXPECT_EQ(engine_->get_persisted(), stored);

  auto retried = prepare();
  ASSERT_TRUE(retried.has_value()) << retried.error();
  auto state = engine_->get_persisted();
  EXPECT_NE(state.machine_id, stored.machine_id);
  EXPECT_EQ(state.local_db_fingerprint, *db_reader::local_db_fingerprint());
}

TEST_F(RepairTest, OwnerChangeAndReplacedDatabaseInOneCallRotateTwice) {
  support::CaptureDb::create(home());
  PersistedSyncState stored = with_progress(with_owner(kUser, kServer));
  stored.local_db_fingerprint = "v1:path=/elsewhere";
  build(stored);
  const std::string old_machine = stored.machine_id;
  testing::internal::CaptureStderr();
  auto scope = prepare("user-2");
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(scope.has_value()) << scope.error();
  const auto owner_message = printed.find("[sync] Sync owner changed");
  const auto database_message =
      printed.find("[sync] Local screenpipe DB appears to have been reset");
  ASSERT_NE(owner_message, std::string::npos) << printed;
  ASSERT_NE(database_message, std::string::npos) << printed;
  EXPECT_LT(owner_message, database_message);
  EXPECT_NE(printed.find("(local max frames=0, ocr=Some(0), transcriptions=0)"), std::string::npos)
      << printed;
  auto state = engine_->get_persisted();
  EXPECT_NE(state.machine_id, old_machine);
  EXPECT_EQ(**scope, state.machine_id);
  EXPECT_EQ(state.local_db_fingerprint, *db_reader::local_db_fingerprint());
}

TEST_F(RepairTest, TheStateStaysReadableWhileTheOldNamespaceIsDeleted) {
  struct Case {
    const char* name;
    const char* user;
    std::string stored_fingerprint;
  };
  const Case cases[] = {
      {"owner change", "user-2", ""},
      {"replaced database", kUser, "v1:path=/elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::CaptureDb::create(home());
    PersistedSyncState stored = with_owner(kUser, kServer);
    if (!c.stored_fingerprint.empty()) {
      stored.local_db_fingerprint = c.stored_fingerprint;
    } else {
      stored.local_db_fingerprint = *db_reader::local_db_fingerprint();
    }
    build(stored);
    std::promise<void> deleting;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    before_clear_ = [&deleting, released] {
      deleting.set_value();
      released.wait();
    };

    auto repair = std::async(std::launch::async, [&] { return prepare(c.user); });
    ASSERT_EQ(deleting.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // A status read while the folder is being deleted does not wait for it, and still sees
    // the old namespace: the new one is recorded only after the deletion succeeded.
    auto read = std::async(std::launch::async, [&] { return engine_->get_persisted(); });
    // The deletion stays held until this wait ends: a read that waited for it never answers.
    const bool answered = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(answered);
    EXPECT_EQ(read.get().machine_id, stored.machine_id);

    auto scope = repair.get();
    ASSERT_TRUE(scope.has_value()) << scope.error();
    const auto state = engine_->get_persisted();
    EXPECT_NE(state.machine_id, stored.machine_id);
    EXPECT_EQ(state.sync_user_id, c.user);
    EXPECT_EQ(state.local_db_fingerprint, *db_reader::local_db_fingerprint());
    before_clear_ = nullptr;
    manager_.reset();
    engine_.reset();
    std::filesystem::remove_all(home() / ".screenpipe");
    std::filesystem::remove_all(config_dir());
  }
}

TEST_F(RepairTest, WithoutAReadyDatabaseOnlyTheOwnerStepRuns) {
  struct Case {
    const char* name;
    bool create;
    support::CaptureSchema schema;
  };
  const Case cases[] = {
      {"no database file", false, support::CaptureSchema::current()},
      {"no frames table", true, support::CaptureSchema::current().without_table("frames")},
      {"no transcriptions table", true,
       support::CaptureSchema::current().without_table("audio_transcriptions")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home() / ".screenpipe");
    if (c.create) support::CaptureDb::create(home(), c.schema);
    build();
    testing::internal::CaptureStderr();
    auto scope = prepare();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(scope.has_value()) << scope.error();
    EXPECT_FALSE(scope->has_value());
    EXPECT_EQ(engine_->get_persisted().sync_user_id, kUser);
    EXPECT_FALSE(engine_->get_persisted().local_db_fingerprint.has_value());
  }
}

TEST_F(RepairTest, MissingOcrTableZeroesItsCursorWithoutRotation) {
  support::CaptureDb::create(home(), support::CaptureSchema::current().without_table("ocr_text"));
  PersistedSyncState stored = with_owner(kUser, kServer);
  stored.last_synced_ocr_frame_id = 12;
  build(stored);
  auto scope = prepare();
  ASSERT_TRUE(scope.has_value()) << scope.error();
  auto state = engine_->get_persisted();
  EXPECT_EQ(state.machine_id, stored.machine_id);
  EXPECT_EQ(state.last_synced_ocr_frame_id, 0);
  EXPECT_EQ(state.local_db_fingerprint, *db_reader::local_db_fingerprint());
  EXPECT_EQ(read_state_file(), state);
}

TEST_F(RepairTest, OlderMediaStateIsMigratedAndImageCountersRederivedOnce) {
  support::CaptureDb::create(home());
  build();
  write_media_state(kOldMediaState);
  ASSERT_TRUE(prepare().has_value());
  auto media = read_media_state();
  EXPECT_EQ(media["schema_version"], 4);
  EXPECT_EQ(media["uploads"]["video:1"]["status"], "pending");
  EXPECT_EQ(media["uploads"]["video:1"]["attempts"], 0);
  // Version 2 also put failed images back to pending.
  EXPECT_EQ(media["image_uploads"]["image:6:snapshot"]["status"], "pending");
  auto state = engine_->get_persisted();
  EXPECT_EQ(state.image_uploads_synced, 1U);
  EXPECT_EQ(state.image_uploads_pending, 1U);
  EXPECT_EQ(state.image_upload_pending_bytes, 40U);
  EXPECT_EQ(state.image_upload_uploaded_bytes, 300U);
  EXPECT_EQ(read_state_file(), state);

  // Nothing left to do: no file is written again.
  const auto media_written = std::filesystem::last_write_time(media_state_file());
  std::filesystem::remove(*state::sync_state_path());
  ASSERT_TRUE(prepare().has_value());
  EXPECT_EQ(std::filesystem::last_write_time(media_state_file()), media_written);
  EXPECT_FALSE(std::filesystem::exists(*state::sync_state_path()));
}

TEST_F(RepairTest, QueuedConfigurationSnapshotsAreBoundToTheSettledMachineId) {
  support::CaptureDb::create(home());
  build();
  const std::string fingerprint = *db_reader::local_db_fingerprint();
  (*engine_->telemetry_queue.lock())
      ->enqueue_system_config_if_changed(kUser, kServer, telemetry::SystemConfigSnapshotData{},
                                         time::system_now(), fingerprint);
  // A queue file that cannot be written (a folder stands in its place) does not fail the
  // call.
  std::filesystem::create_directories(home() / ".screenpipe" / "velto-telemetry-queue.json");
  auto scope = prepare();
  ASSERT_TRUE(scope.has_value()) << scope.error();
  ASSERT_TRUE(scope->has_value());
  {
    auto queue = engine_->telemetry_queue.lock();
    ASSERT_EQ((*queue)->system_config_snapshots.size(), 1U);
    const auto& bound = (*queue)->system_config_snapshots[0];
    EXPECT_EQ(bound.snapshot.machine_id, **scope);
    EXPECT_FALSE(bound.pending_database_fingerprint.has_value());
  }

  // Once the file can be written, the next binding reaches it.
  std::filesystem::remove_all(home() / ".screenpipe" / "velto-telemetry-queue.json");
  (*engine_->telemetry_queue.lock())
      ->enqueue_system_config_if_changed(kUser, kServer, telemetry::SystemConfigSnapshotData{},
                                         time::system_now(), fingerprint);
  ASSERT_TRUE(prepare().has_value());
  const auto saved = telemetry::TelemetryQueue::load();
  ASSERT_EQ(saved.system_config_snapshots.size(), 2U);
  EXPECT_EQ(saved.system_config_snapshots[1].snapshot.machine_id, **scope);
}

TEST_F(RepairTest, AnEmptyUserIdGivesNoScope) {
  support::CaptureDb::create(home());
  build();
  auto scope = prepare("");
  ASSERT_TRUE(scope.has_value());
  EXPECT_FALSE(scope->has_value());
  EXPECT_EQ(engine_->get_persisted().sync_user_id, "");
}

TEST_F(RepairTest, DeviceRegistrationSendsOnlyTheDeviceBlock) {
  test_support::FakeWorkspaceServer server;
  server.set_default_reply("/api/framewell/sync",
                           test_support::ScriptedReply::json(200, R"({"device_id":" dev-9 "})"));
  parts_.system->host_name.reset();
  build();
  auto client = WorkspaceSync::create(server.base_url(), "api-key");
  ASSERT_TRUE(client.has_value());
  auto reply = engine_->register_device_with_empty_sync_batch(*client, "token", kUser, "machine-1");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->device_id, "dev-9");
  auto requests = server.requests_to("/api/framewell/sync");
  ASSERT_EQ(requests.size(), 1U);
  auto body = json::OrderedJson::parse(requests[0].body);
  EXPECT_EQ(body["device"], json::OrderedJson::parse(
                                R"({"user_id":"user-1","device_name":"unknown",
                                    "machine_id":"machine-1","os_name":"macos","os_version":""})"));
  for (const char* list : {"frames", "ocr_results", "transcriptions", "video_chunk_metadata",
                           "frame_useful_text", "speakers", "meetings"}) {
    EXPECT_EQ(body[list], json::OrderedJson::array()) << list;
  }
  EXPECT_FALSE(body.contains("tables"));
  // No engine state changes.
  EXPECT_FALSE(engine_->get_persisted().supabase_device_id.has_value());
}

}  // namespace
}  // namespace framewell::sync
