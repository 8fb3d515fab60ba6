// The media upload state: how far the upload of every recording chunk and frame image has
// come, kept across passes and restarts in ~/.screenpipe/velto-recording-upload-state.json.
//
// Every user loads the file, changes its copy and saves it, holding the sync engine's
// `upload_state_lock` from load to save so that two such sequences never interleave.
// A file of ours is never written over because this version cannot use it: a file that
// is there but cannot be read, or holds outside its entries a value this version does not
// know, fails the load, and the user gives up its step without saving; an entry it cannot
// read is kept as it is; a file that does not parse at all is kept aside intact before the
// state starts afresh (see `load`). What a newer version wrote and this one does not know
// (a top-level member, a key of an entry or of the retired totals, a whole entry) is kept as
// the bytes the file held and written back unchanged. Saving replaces the file crash-safely, so a
// reader sees the old or the new state. The file is the only truth: a load parses it unless its
// bytes are exactly those last read or written, whose state is then handed out again without a
// parse.
//
// The file keeps what is still on disk or still to do, not the history. Entries nobody
// consults again are dropped by the cleanup, their counts kept in the retired totals so
// that the upload counters never shrink: a chunk whose file the cleanup deleted after a
// confirmed upload (its row is marked evicted), and an entry whose file is gone and whose
// row in the capture database is gone too, whoever removed them (an unfinished one then
// stops counting as pending: nothing can upload it any more).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "sync/types/capture_rows.h"
#include "sync/types/media_records.h"
#include "sync/types/types.h"

namespace framewell::sync::media_state {

using types::FrameImageSourceType;
using types::LocalRecordingChunk;
using types::RecordingChunkKind;

inline constexpr std::uint32_t MEDIA_UPLOAD_STATE_SCHEMA_VERSION = 4;

enum class UploadStatus { Pending, Uploading, UploadedPendingConfirmation, Uploaded, Failed };

// Members this version does not know, each as the file held it: the key's text (quotes
// and escapes as written) and the value's text, in the file's order. Written back
// unchanged after the members this version writes.
using UnknownMembers = std::vector<std::pair<std::string, std::string>>;

std::string_view to_text(UploadStatus status);

// The keys are written in the file in exactly this order.
struct RecordingUploadEntry {
  RecordingChunkKind kind = RecordingChunkKind::Video;
  std::int64_t local_chunk_id = 0;
  UploadStatus status = UploadStatus::Pending;
  bool local_file_deleted = false;
  std::optional<std::string> object_key;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> sha256;
  std::optional<double> time_start;
  std::optional<double> time_end;
  std::optional<double> duration;
  std::optional<double> fps;
  std::optional<std::string> device_name;
  std::optional<std::string> content_type;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> completed_at;
  UnknownMembers unknown_members;

  friend bool operator==(const RecordingUploadEntry&, const RecordingUploadEntry&) = default;
};

struct ImageUploadEntry {
  std::int64_t local_frame_id = 0;
  FrameImageSourceType source_type = FrameImageSourceType::Snapshot;
  UploadStatus status = UploadStatus::Pending;
  bool local_file_deleted = false;
  std::optional<std::string> object_key;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> source_path;
  std::string timestamp;
  std::optional<std::string> device_name;
  std::optional<std::string> frame_name;
  std::optional<std::string> content_type;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> completed_at;
  UnknownMembers unknown_members;

  friend bool operator==(const ImageUploadEntry&, const ImageUploadEntry&) = default;
};

// Recording entries by key.
using RecordingUploadEntries = std::unordered_map<std::string, RecordingUploadEntry>;

// One image file the cleanup may delete.
struct ImageUploadCleanupEntry {
  std::string key;
  std::string source_path;
  std::string timestamp;
  std::int64_t frame_id = 0;

  friend bool operator==(const ImageUploadCleanupEntry&, const ImageUploadCleanupEntry&) = default;
};

// Counts over one map; every sum saturates instead of wrapping.
struct UploadAggregate {
  std::optional<std::string> last_error;
  std::uint64_t synced = 0;
  std::uint64_t pending = 0;
  std::uint64_t pending_bytes = 0;
  std::uint64_t uploaded_bytes = 0;

  friend bool operator==(const UploadAggregate&, const UploadAggregate&) = default;
};

// What the entries dropped as dead had counted as uploaded.
struct RetiredUploads {
  RetiredUploads() = default;
  RetiredUploads(std::uint64_t synced_count, std::uint64_t bytes, UnknownMembers unknown = {})
      : synced(synced_count), uploaded_bytes(bytes), unknown_members(std::move(unknown)) {}

  std::uint64_t synced = 0;
  std::uint64_t uploaded_bytes = 0;
  // Keys a newer version wrote beside the totals, written back after them.
  UnknownMembers unknown_members;

  bool empty() const { return synced == 0 && uploaded_bytes == 0 && unknown_members.empty(); }
  friend bool operator==(const RetiredUploads&, const RetiredUploads&) = default;
};

// Ids of rows in the capture database, by the table that holds them.
struct MediaRowIds {
  std::set<std::int64_t> video_chunks;
  std::set<std::int64_t> audio_chunks;
  std::set<std::int64_t> frames;

  bool empty() const { return video_chunks.empty() && audio_chunks.empty() && frames.empty(); }
  friend bool operator==(const MediaRowIds&, const MediaRowIds&) = default;
};

// Copies the aggregates into the upload counters of the persisted sync state.
void write_recording_counters(types::PersistedSyncState& state, const UploadAggregate& uploads);
void write_image_counters(types::PersistedSyncState& state, const UploadAggregate& images);

// "video:42", "audio:7"; "image:1234:snapshot" (the frame id before the source type).
std::string recording_key(RecordingChunkKind kind, std::int64_t local_id);
std::string image_key(std::int64_t frame_id, FrameImageSourceType source_type);

// ~/.screenpipe/velto-recording-upload-state.json, resolved at call time.
Result<std::filesystem::path> state_path();

// Why a text is not a state this version can use.
struct UnreadableStateText {
  enum class Kind {
    // Not JSON (cut short, a damaged byte, not UTF-8, trailing bytes), or nested 128
    // levels deep or more outside the entries (the top-level object is the first).
    DoesNotParse,
    // JSON, but outside the entries a value this version cannot read (a member of the wrong
    // type or named twice, an entry key named twice, a key twice in an object outside the
    // entries, a number out of range), as when a newer version wrote it.
    UnknownValue,
  };
  Kind kind = Kind::DoesNotParse;
  std::string reason;
};

struct RecordingUploadState {
  std::uint32_t schema_version = MEDIA_UPLOAD_STATE_SCHEMA_VERSION;
  RecordingUploadEntries uploads;
  std::unordered_map<std::string, ImageUploadEntry> image_uploads;
  // Written (as "retired_uploads", "retired_image_uploads") only when not empty, so a
  // state without dropped entries keeps the layout it always had.
  RetiredUploads retired_uploads;
  RetiredUploads retired_image_uploads;
  // Entries this version cannot read (a status it does not know, a number out of range, a
  // missing key, a key named twice, a container 128 levels deep or more), by key, each
  // as the text the file holds: written back unchanged, so a newer version that wrote them
  // finds them again. Nothing here acts on them on a guess: their chunks are not uploaded
  // again, not offered to the cleanup, not counted.
  std::map<std::string, std::string> kept_uploads;
  std::map<std::string, std::string> kept_image_uploads;
  // Top-level members this version does not know, written after the others.
  UnknownMembers unknown_members;

  // The file as it stands (not migrated); the empty state when there is no file (or no
  // home folder). Entries this version cannot read are kept aside in `kept_uploads` and
  // `kept_image_uploads`, the others are read. A file that does not parse at all (cut short,
  // not UTF-8) is kept aside intact (fs::keep_aside, "unparsable") and the empty state
  // returned; when it cannot be moved, the load fails and the file stays. A file that parses
  // but holds, outside the entries, a value this version cannot read fails the load and
  // stays as it is. Fails as well when the file is there and cannot be read whole (a link, a
  // FIFO, no permission, an I/O error, more than memory holds): "Failed to read media
  // upload state {}: {}". Each of these problems is logged, naming the file (and where it
  // was kept). Reading costs time linear in the file's size, whatever its bytes.
  // The caller holds the engine's `upload_state_lock`.
  static Result<RecordingUploadState> load();
  // The empty state over the file. A file that load would hold (a regular file it cannot
  // read, a value outside the entries it cannot take), or that does not parse, is kept aside
  // first (fs::keep_aside); when it cannot be moved the reset fails and the file stays.
  static Result<void> reset();
  Result<void> save() const;

  // The indented form the file holds; no final newline.
  std::string serialize() const;
  // The reading of `load`, of a text.
  static std::expected<RecordingUploadState, UnreadableStateText> parse(std::string_view text);

  // Each of these returns whether anything changed; the caller saves when it did.
  bool migrate_to_current_schema();
  bool reset_failed_uploads_for_manual_retry();

  // Recording entry operations; an absent key is created first (from the chunk where the
  // operation has one, else bare).
  void ensure_entry(const LocalRecordingChunk& chunk);
  void begin_upload(const LocalRecordingChunk& chunk);
  void defer_upload(RecordingChunkKind kind, std::int64_t local_id, std::string message);
  void mark_failed(RecordingChunkKind kind, std::int64_t local_id, std::string error);
  void mark_uploaded(RecordingChunkKind kind, std::int64_t local_id, std::string object_key);
  void mark_local_file_deleted(RecordingChunkKind kind, std::int64_t local_id);
  bool should_upload(const LocalRecordingChunk& chunk) const;
  bool can_retry(RecordingChunkKind kind, std::int64_t local_id, std::uint32_t limit) const;

  // For the cleanup: confirmed, undeleted chunk ids of a kind; image files whose every
  // undeleted entry is confirmed (once per entry naming the file).
  std::set<std::int64_t> uploaded_ids_for_cleanup(RecordingChunkKind kind) const;
  std::vector<ImageUploadCleanupEntry> uploaded_image_paths_for_cleanup() const;
  // Marks the uploaded entries of the given keys deleted and strips them; others are left.
  bool compact_deleted_recording_entries(const std::set<std::string>& keys);
  bool compact_deleted_image_entries(const std::set<std::string>& keys);

  // The rows the entries name, to look up before drop_entries_without_rows: recording
  // entries by kind, image entries by frame.
  MediaRowIds rows_of_entries() const;
  // Drops the entries whose row is among `rows_gone` and whose file is gone with it: a
  // recording entry keeps no path, so its file is out of reach once its row is gone; an
  // image entry goes when it is marked deleted or its file is not on disk. Uploaded ones are
  // added to the retired totals, so that the synced counts stay as they were; unfinished
  // ones stop counting as pending. Returns how many went.
  std::size_t drop_entries_without_rows(const MediaRowIds& rows_gone);

  // Retires the entries whose files the cleanup deleted after a confirmed upload (uploaded
  // and marked deleted) into the retired totals, except the videos in `videos_kept` (those a
  // session still judges its uploads by). Nothing consults such an entry again: the
  // cleanup marked the chunk's row evicted, and evicted rows are never offered for upload
  // nor to the cleanup. The aggregates stay as they were. Returns how many went.
  std::size_t retire_deleted_uploads(const std::set<std::int64_t>& videos_kept);

  // Include the retired totals.
  UploadAggregate aggregate() const;
  UploadAggregate image_aggregate() const;

 private:
  RecordingUploadEntry& entry_for(RecordingChunkKind kind, std::int64_t local_id);
  RecordingUploadEntry& entry_for(const LocalRecordingChunk& chunk);
};

// The lower-case hexadecimal SHA-256 of a whole file, streamed in pieces of 8,192 bytes.
// A stop requested meanwhile ends the reading between two pieces with a failure, so that
// quitting never waits for the rest of a large file.
Result<std::string> read_file_sha256(const std::filesystem::path& path, std::stop_token stop = {});

// RFC 3339 UTC with "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits that show the
// instant exactly.
std::string completion_timestamp();

}  // namespace framewell::sync::media_state
