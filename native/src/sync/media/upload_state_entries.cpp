// The entries of the media upload state: what each operation of an upload does to its
// entry, the questions the recording phase asks, and what the cleanup is offered.
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sync/media/upload_state.h"
#include "sync/media/upload_state_detail.h"

namespace framewell::sync::media_state {

namespace {

// Stops at 4,294,967,295 instead of wrapping to 0, which would put the entry back under every
// retry limit in `can_retry`.
std::uint32_t one_more(std::uint32_t attempts) {
  return attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1;
}
// Stops at 0: a wrap to the largest value would make `can_retry` refuse the entry whatever its
// limit.
std::uint32_t one_less(std::uint32_t attempts) {
  return attempts == 0 ? 0 : attempts - 1;
}

// Copies what describes the chunk and leaves the progress fields (status, attempts, errors) alone.
// The size is replaced only when the chunk has one, since the entry's size cannot be absent; the
// other fields are assigned unconditionally.
void refresh_from(RecordingUploadEntry& entry, const LocalRecordingChunk& chunk) {
  if (chunk.size_bytes) entry.size_bytes = *chunk.size_bytes;
  entry.sha256 = chunk.sha256;
  entry.time_start = chunk.time_start;
  entry.time_end = chunk.time_end;
  entry.duration = chunk.duration;
  entry.fps = chunk.fps;
  entry.device_name = chunk.device_name;
  entry.content_type = chunk.content_type;
}

// Shared by both entry types. `last_error`, `sha256` and `local_file_deleted` are left as they
// were, so a caller that needs them cleared does it itself.
template <typename Entry>
void requeue(Entry& entry) {
  entry.status = UploadStatus::Pending;
  entry.attempts = 0;
  entry.object_key.reset();
  entry.completed_at.reset();
}

}  // namespace

std::string_view to_text(UploadStatus status) {
  for (const auto& [value, name] : detail::STATUS_TEXTS)
    if (value == status) return name;
  // Reached only by a value outside the enumeration, as the table names all five statuses.
  return "pending";
}

// Overwrites the earlier counters rather than adding to them, and an absent `last_error` replaces
// the one shown before.
void write_recording_counters(types::PersistedSyncState& state, const UploadAggregate& uploads) {
  state.recording_uploads_synced = uploads.synced;
  state.recording_uploads_pending = uploads.pending;
  state.recording_upload_pending_bytes = uploads.pending_bytes;
  state.recording_upload_uploaded_bytes = uploads.uploaded_bytes;
  state.last_media_upload_error = uploads.last_error;
}

void write_image_counters(types::PersistedSyncState& state, const UploadAggregate& images) {
  state.image_uploads_synced = images.synced;
  state.image_uploads_pending = images.pending;
  state.image_upload_pending_bytes = images.pending_bytes;
  state.image_upload_uploaded_bytes = images.uploaded_bytes;
  state.last_image_upload_error = images.last_error;
}

// The same text looks up `uploads` and `kept_uploads` and is the key in the saved file, so a
// change of format would leave saved entries unfound and their chunks would look new.
std::string recording_key(RecordingChunkKind kind, std::int64_t local_id) {
  return fmt::format("{}:{}", types::to_text(kind), local_id);
}

// The source type is part of the key, so one frame can have an entry for each source.
std::string image_key(std::int64_t frame_id, FrameImageSourceType source_type) {
  return fmt::format("image:{}:{}", frame_id, types::to_text(source_type));
}

bool RecordingUploadState::migrate_to_current_schema() {
  // A state with a newer schema number is left wholly untouched, its number included.
  if (schema_version > MEDIA_UPLOAD_STATE_SCHEMA_VERSION) return false;
  bool changed = false;
  if (schema_version <= 2) {
    for (auto& [key, entry] : image_uploads) {
      // Only snapshots not yet uploaded start again; uploaded ones and other source types keep
      // their progress.
      if (entry.source_type != FrameImageSourceType::Snapshot ||
          entry.status == UploadStatus::Uploaded)
        continue;
      requeue(entry);
      entry.last_error.reset();
      entry.sha256.reset();
    }
    // True even when no entry was requeued, because the schema number itself moves and has to be
    // saved.
    changed = true;
  }
  if (schema_version == 3) changed = true;
  // Runs at the current version too: a version 4 state with one entry awaiting confirmation
  // returns true, and a second call returns false. The recording's hash is kept.
  for (auto& [key, entry] : uploads) {
    if (entry.status != UploadStatus::UploadedPendingConfirmation) continue;
    requeue(entry);
    entry.last_error.reset();
    changed = true;
  }
  schema_version = MEDIA_UPLOAD_STATE_SCHEMA_VERSION;
  return changed;
}

bool RecordingUploadState::reset_failed_uploads_for_manual_retry() {
  bool changed = false;
  auto reset_failed = [&](auto& map) {
    for (auto& [key, entry] : map) {
      // A failed entry marked deleted, as `mark_local_file_deleted` leaves it, has no file to send
      // and stays failed. The others keep their last error while they wait.
      if (entry.status != UploadStatus::Failed || entry.local_file_deleted) continue;
      requeue(entry);
      changed = true;
    }
  };
  reset_failed(uploads);
  reset_failed(image_uploads);
  return changed;
}

RecordingUploadEntry& RecordingUploadState::entry_for(RecordingChunkKind kind,
                                                      std::int64_t local_id) {
  auto [it, created] = uploads.try_emplace(recording_key(kind, local_id));
  // The kind and id must be set here, since `uploaded_ids_for_cleanup` reads these fields and not
  // the key.
  if (created) {
    it->second.kind = kind;
    it->second.local_chunk_id = local_id;
  }
  return it->second;
}

RecordingUploadEntry& RecordingUploadState::entry_for(const LocalRecordingChunk& chunk) {
  auto [it, created] = uploads.try_emplace(recording_key(chunk.kind, chunk.id));
  // Only a new entry is filled from the chunk; an existing one comes back unchanged, and the
  // caller decides whether to refresh it.
  if (created) {
    it->second.kind = chunk.kind;
    it->second.local_chunk_id = chunk.id;
    refresh_from(it->second, chunk);
  }
  return it->second;
}

// Brings the description up to date without touching the status or attempts of an existing entry.
void RecordingUploadState::ensure_entry(const LocalRecordingChunk& chunk) {
  refresh_from(entry_for(chunk), chunk);
}

void RecordingUploadState::begin_upload(const LocalRecordingChunk& chunk) {
  RecordingUploadEntry& entry = entry_for(chunk);
  // An attempt counts on entering `Uploading`. An entry already in that state, such as one saved
  // before a restart, is not counted twice: a failed entry with 1 attempt goes to 2, and a second
  // call leaves it at 2.
  if (entry.status != UploadStatus::Uploading) entry.attempts = one_more(entry.attempts);
  entry.status = UploadStatus::Uploading;
  entry.local_file_deleted = false;
  entry.object_key.reset();
  entry.last_error.reset();
  entry.completed_at.reset();
  refresh_from(entry, chunk);
}

void RecordingUploadState::defer_upload(RecordingChunkKind kind, std::int64_t local_id,
                                        std::string message) {
  RecordingUploadEntry& entry = entry_for(kind, local_id);
  // Gives back the attempt `begin_upload` counted, so a deferral does not use up the retry limit:
  // 0 becomes 1 at the start and 0 again here. An entry that was not uploading has nothing to give
  // back.
  if (entry.status == UploadStatus::Uploading) entry.attempts = one_less(entry.attempts);
  entry.status = UploadStatus::Pending;
  entry.local_file_deleted = false;
  entry.object_key.reset();
  entry.last_error = std::move(message);
  entry.completed_at.reset();
}

void RecordingUploadState::mark_failed(RecordingChunkKind kind, std::int64_t local_id,
                                       std::string error) {
  RecordingUploadEntry& entry = entry_for(kind, local_id);
  // `begin_upload` has already counted an upload under way; a failure before that is counted here.
  // Either way one failed try adds 1.
  if (entry.status != UploadStatus::Uploading) entry.attempts = one_more(entry.attempts);
  entry.status = UploadStatus::Failed;
  entry.local_file_deleted = false;
  entry.last_error = std::move(error);
}

void RecordingUploadState::mark_uploaded(RecordingChunkKind kind, std::int64_t local_id,
                                         std::string object_key) {
  RecordingUploadEntry& entry = entry_for(kind, local_id);
  entry.status = UploadStatus::Uploaded;
  entry.local_file_deleted = false;
  entry.object_key = std::move(object_key);
  entry.last_error.reset();
  entry.completed_at = completion_timestamp();
}

// Whatever the status was, the entry ends as failed and deleted. The flag is what makes
// `should_upload`, `can_retry` and the manual retry pass it over, until an operation such as
// `begin_upload` clears it.
void RecordingUploadState::mark_local_file_deleted(RecordingChunkKind kind, std::int64_t local_id) {
  RecordingUploadEntry& entry = entry_for(kind, local_id);
  entry.status = UploadStatus::Failed;
  entry.local_file_deleted = true;
  entry.attempts = 0;
  entry.object_key.reset();
  entry.last_error.reset();
  entry.completed_at = completion_timestamp();
  entry.sha256.reset();
}

bool RecordingUploadState::should_upload(const LocalRecordingChunk& chunk) const {
  const std::string key = recording_key(chunk.kind, chunk.id);
  // An entry this version cannot read may say the chunk is done (a newer status); it is not
  // sent again on a guess.
  if (kept_uploads.contains(key)) return false;
  auto it = uploads.find(key);
  if (it == uploads.end()) return true;
  // Attempts play no part here; the limit is applied by `can_retry`.
  return !it->second.local_file_deleted && it->second.status != UploadStatus::Uploaded;
}

bool RecordingUploadState::can_retry(RecordingChunkKind kind, std::int64_t local_id,
                                     std::uint32_t limit) const {
  const std::string key = recording_key(kind, local_id);
  if (kept_uploads.contains(key)) return false;
  auto it = uploads.find(key);
  if (it == uploads.end()) return true;
  const RecordingUploadEntry& entry = it->second;
  if (entry.local_file_deleted) return false;
  // Comes before the limit because this attempt is already counted: with 3 attempts and a limit of
  // 3, an uploading entry may go on while a failed one may not.
  if (entry.status == UploadStatus::Uploading) return true;
  if (entry.status == UploadStatus::Uploaded) return false;
  return entry.attempts < limit;
}

std::set<std::int64_t> RecordingUploadState::uploaded_ids_for_cleanup(
    RecordingChunkKind kind) const {
  std::set<std::int64_t> ids;
  for (const auto& [key, entry] : uploads) {
    if (entry.kind == kind && entry.status == UploadStatus::Uploaded && !entry.local_file_deleted)
      ids.insert(entry.local_chunk_id);
  }
  return ids;
}

std::vector<ImageUploadCleanupEntry> RecordingUploadState::uploaded_image_paths_for_cleanup()
    const {
  // Several entries can name one file, so the first pass settles each path before the second
  // offers anything. If one of two entries sharing a path is uploaded and the other pending,
  // neither is offered.
  std::map<std::string, bool> all_uploaded;
  for (const auto& [key, entry] : image_uploads) {
    if (entry.local_file_deleted || !entry.source_path) continue;
    auto [it, created] = all_uploaded.try_emplace(*entry.source_path, true);
    // Once false, a path stays false, so the unspecified order of the map does not matter.
    it->second = it->second && entry.status == UploadStatus::Uploaded;
  }
  std::vector<ImageUploadCleanupEntry> offered;
  for (const auto& [key, entry] : image_uploads) {
    if (!entry.source_path) continue;
    auto it = all_uploaded.find(*entry.source_path);
    // A path is missing here when only entries marked deleted name it.
    if (it == all_uploaded.end() || !it->second) continue;
    offered.push_back({key, *entry.source_path, entry.timestamp, entry.local_frame_id});
  }
  return offered;
}

bool RecordingUploadState::compact_deleted_recording_entries(const std::set<std::string>& keys) {
  bool changed = false;
  for (const auto& key : keys) {
    auto it = uploads.find(key);
    // Keys without an entry, or whose entry is not uploaded, are skipped, so unfinished work keeps
    // its details.
    if (it == uploads.end() || it->second.status != UploadStatus::Uploaded) continue;
    RecordingUploadEntry& entry = it->second;
    // The status, size and completion time stay, so the entry still reads as a finished upload,
    // while the flag takes it out of `uploaded_ids_for_cleanup`.
    entry.local_file_deleted = true;
    entry.object_key.reset();
    entry.sha256.reset();
    entry.time_start.reset();
    entry.time_end.reset();
    entry.duration.reset();
    entry.fps.reset();
    entry.device_name.reset();
    entry.content_type.reset();
    entry.last_error.reset();
    entry.attempts = 0;
    changed = true;
  }
  return changed;
}

bool RecordingUploadState::compact_deleted_image_entries(const std::set<std::string>& keys) {
  bool changed = false;
  for (const auto& key : keys) {
    auto it = image_uploads.find(key);
    if (it == image_uploads.end() || it->second.status != UploadStatus::Uploaded) continue;
    ImageUploadEntry& entry = it->second;
    entry.local_file_deleted = true;
    entry.object_key.reset();
    entry.sha256.reset();
    // Without a path the entry is ignored by both passes of `uploaded_image_paths_for_cleanup`.
    entry.source_path.reset();
    entry.device_name.reset();
    entry.frame_name.reset();
    entry.content_type.reset();
    entry.last_error.reset();
    // The timestamp is a plain string, so it is emptied rather than made absent.
    entry.timestamp.clear();
    entry.attempts = 0;
    changed = true;
  }
  return changed;
}

}  // namespace framewell::sync::media_state
