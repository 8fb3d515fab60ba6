// What the sync engine's repair needs of the media upload state (the file
// ~/.screenpipe/velto-recording-upload-state.json) and of the preview image folder: empty
// the state when the namespace rotates, bring an older file to the current schema, count
// the image uploads for the persisted counters, and delete the preview images.
//
// Callers hold the engine's `upload_state_lock` around every use, so one load-change-save
// never interleaves with another. `file_media_upload_state` works on the real files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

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
};

// ~/.screenpipe/velto-recording-upload-state.json and ~/.screenpipe/velto-preview-images,
// resolved at call time.
Result<std::filesystem::path> state_path();
Result<std::filesystem::path> preview_image_dir();

std::shared_ptr<MediaUploadStateStore> file_media_upload_state();

}  // namespace framewell::sync::media_state
