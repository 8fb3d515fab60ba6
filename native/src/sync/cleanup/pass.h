// One pass of the storage cleanup: deletes the local media the workspace server already
// holds, marks them in the capture engine's database, deletes the input events the mirror
// has delivered, and sweeps the siblings of evicted videos.
//
// What it guarantees: nothing outside ~/.screenpipe is deleted; a video only when its upload
// is confirmed and the file is the very file uploaded (same size and SHA-256) or already
// gone; an audio chunk only when its upload is confirmed; no chunk whose frames or
// transcriptions lie beyond the sync cursors; and nothing at all while the capture database
// is not the one the sync state describes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time/time.h"
#include "sync/cleanup/statements.h"
#include "sync/media/upload_state.h"
#include "sync/types/types.h"

namespace framewell::sync::cleanup {

inline constexpr std::int64_t SECONDS_PER_RETENTION_DAY = 86'400;

// One file the pass may delete, and the upload-state keys that stand for it.
struct CleanupFileTarget {
  std::string path;
  std::set<std::string> keys;
  std::int64_t id = 0;

  friend bool operator==(const CleanupFileTarget&, const CleanupFileTarget&) = default;
};

struct CleanupFileDeletionResult {
  std::vector<CleanupFileTarget> deleted;
  std::set<std::string> keys;
  std::uint64_t files_deleted = 0;
  std::uint64_t bytes_freed = 0;
};

struct CleanupRunResult {
  std::string completed_at;
  std::uint64_t files_deleted = 0;
  std::uint64_t ui_events_deleted = 0;
  std::uint64_t bytes_freed = 0;
  std::set<std::string> deleted_recording_keys;
  std::set<std::string> deleted_image_keys;
};

struct CleanupInputs {
  types::PersistedSyncState persisted;
  bool enabled = true;
  std::uint32_t retention_days = 0;
  media_state::RecordingUploadState upload_state;
  std::set<std::int64_t> confirmed_audio_ids;
  std::vector<media_state::ImageUploadCleanupEntry> image_entries;
  // Quitting: no further file is confirmed or deleted, and a video being hashed is left
  // as it is. What was deleted before is still recorded.
  std::stop_token stop;
};

Result<CleanupRunResult> run_cleanup(const Connection& connection, const CleanupInputs& inputs);

// Succeeds only when the database's fingerprint is the persisted one and no cursor lies
// beyond it; otherwise "Capture database changed; waiting for sync to reconcile cleanup
// receipts".
Result<void> verify_cleanup_database(const Connection& connection,
                                     const types::PersistedSyncState& persisted);

// Which of `rows` the capture database no longer holds, read inside one transaction on the
// database the persisted state describes (else the database check's failure).
Result<media_state::MediaRowIds> rows_gone(const Connection& connection,
                                           const types::PersistedSyncState& persisted,
                                           const media_state::MediaRowIds& rows);

// The highest `ui_events` id that may be deleted: the mirror's cursor, kept below the first
// row whose mirroring still fails.
std::int64_t ui_event_cleanup_cursor(const types::PersistedSyncState& persisted);

// A hash cut short by `stop` does not confirm.
bool confirmed_video_matches(const media_state::RecordingUploadState& state, std::int64_t id,
                             const std::string& path, std::stop_token stop = {});

std::vector<CleanupFileTarget> image_targets_before_cutoff(
    const std::vector<media_state::ImageUploadCleanupEntry>& entries, std::string_view cutoff);

// Deletes the targets in order, stopping once `goal` bytes are freed or `stop` is requested.
// `confirm`, when given, is asked just before a target is deleted; a target it refuses is
// kept silently.
CleanupFileDeletionResult delete_files(
    const std::vector<CleanupFileTarget>& targets, std::string_view kind,
    std::optional<std::uint64_t> goal = std::nullopt,
    const std::function<bool(const CleanupFileTarget&)>& confirm = nullptr,
    std::stop_token stop = {});

// `now` minus the retention as the SQL time text, or a failure when that falls before the
// earliest time the text can show.
Result<std::string> retention_cutoff(time::SystemTime now, std::uint32_t retention_days);

}  // namespace framewell::sync::cleanup
