// What the sync engine's repair needs of the media upload state (the file
// ~/.screenpipe/velto-recording-upload-state.json) and of the preview image folder: empty
// the state when the namespace rotates, bring an older file to the current schema, count
// the image uploads for the persisted counters, and delete the preview images.
//
// Callers hold the engine's `upload_state_lock` around every use, so one load-change-save
// never interleaves with another. `file_media_upload_state` works on the real files.
//
// The sync pass also reaches the media side's own work through this interface: the
// recording uploads of a pass, the storage cleanup tick and the measurement of recording
// storage. Until the media side is built these are stand-ins that upload, delete and count
// nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace framewell::sync::recording_system_client {
class WorkspaceSync;
}

namespace framewell::sync::media_state {

inline constexpr std::uint32_t MEDIA_UPLOAD_STATE_SCHEMA_VERSION = 4;

// Counts over one kind of upload entry; sums saturate instead of wrapping.
struct UploadAggregate {
  // The error of a not-yet-uploaded entry (the last one met).
  std::optional<std::string> last_error;
  std::uint64_t synced = 0;
  std::uint64_t pending = 0;
  std::uint64_t pending_bytes = 0;
  std::uint64_t uploaded_bytes = 0;

  friend bool operator==(const UploadAggregate&, const UploadAggregate&) = default;
};

struct SchemaMigration {
  // The file was brought to the current schema (and saved).
  bool changed = false;
  // The image entries, counted after the migration.
  UploadAggregate images;
};

// What the session settlement reads of one recording upload entry.
struct RecordingUploadEntry {
  // "pending", "uploading", "uploaded_pending_confirmation", "uploaded" or "failed".
  std::string status;
  std::uint32_t attempts = 0;

  friend bool operator==(const RecordingUploadEntry&, const RecordingUploadEntry&) = default;
};

// Recording entries by key ("video:<id>", "audio:<id>").
using RecordingUploadEntries = std::map<std::string, RecordingUploadEntry>;

// What the recording uploads of one pass are bounded by and sent under.
struct RecordingUploadRun {
  std::string access_token;
  std::string user_id;
  // Possibly empty: no device was registered because no chunk was waiting.
  std::string device_id;
  std::int64_t last_synced_frames_id = 0;
  std::int64_t last_synced_transcriptions_id = 0;
  std::int64_t last_synced_video_chunk_metadata_id = 0;
};

class MediaUploadStateStore {
 public:
  virtual ~MediaUploadStateStore() = default;
  // Writes the empty state (current schema, no entries) over the file.
  virtual Result<void> reset() = 0;
  // Loads the file (unreadable counts as empty), migrates it, saves it when the migration
  // changed anything (a save failure is the result) and counts its image entries.
  virtual Result<SchemaMigration> migrate_to_current_schema() = 0;
  // Deletes ~/.screenpipe/velto-preview-images with everything in it; a missing folder is
  // success.
  virtual Result<void> clear_preview_image_cache() = 0;

  // Gives failed recording and image uploads whose file is not deleted a fresh start
  // (pending, no attempts) and saves the state only when something changed; true then.
  virtual Result<bool> reset_failed_uploads_for_manual_retry() { return false; }

  // The recording uploads of one sync pass. Succeeds with the text of the last chunk upload
  // that failed, if any; fails when the chunks cannot be read or the session expired.
  virtual Result<std::optional<std::string>> run_recording_uploads(
      const recording_system_client::WorkspaceSync& client, const RecordingUploadRun& run) {
    (void)client;
    (void)run;
    return std::optional<std::string>{};
  }

  // One tick of the storage cleanup; never fails its caller.
  virtual void run_cleanup_tick() {}

  // Bytes taken by recording media under ~/.screenpipe, or a text beginning "Could not
  // measure recording storage: ".
  virtual Result<std::uint64_t> recording_disk_usage() { return std::uint64_t{0}; }
};

// The recording entries of the media upload state file; a missing or unreadable file gives
// none. Never fails.
RecordingUploadEntries load_recording_upload_entries();

// ~/.screenpipe/velto-recording-upload-state.json and ~/.screenpipe/velto-preview-images,
// resolved at call time.
Result<std::filesystem::path> state_path();
Result<std::filesystem::path> preview_image_dir();

std::shared_ptr<MediaUploadStateStore> file_media_upload_state();

}  // namespace framewell::sync::media_state
