#include "sync/cleanup/pass.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/standard_error.h"
#include "sync/cleanup/siblings.h"
#include "sync/cleanup/storage.h"
#include "sync/db_reader/access.h"
#include "sync/db_reader/counts.h"

namespace framewell::sync::cleanup {

namespace {

using media_state::RecordingUploadState;
using media_state::UploadStatus;

constexpr std::string_view DATABASE_CHANGED =
    "Capture database changed; waiting for sync to reconcile cleanup receipts";
constexpr std::string_view UI_EVENTS_TABLE = "ui_events";
// The earliest instant an RFC 3339 text can show: 0001-01-01T00:00:00Z.
constexpr std::int64_t EARLIEST_TEXT_SECONDS = -62'135'596'800;

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// A transaction that rolls back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(const Connection& connection, std::string_view kind) {
    if (auto begun = connection.execute_batch(fmt::format("BEGIN {}", kind)); !begun)
      return fail(std::move(begun.error()));
    return Transaction(connection);
  }
  Transaction(Transaction&& other) noexcept
      : connection_(other.connection_), open_(std::exchange(other.open_, false)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    if (open_) (void)connection_.execute_batch("ROLLBACK");
  }
  Result<void> commit() {
    auto committed = connection_.execute_batch("COMMIT");
    if (committed) open_ = false;
    return committed;
  }

 private:
  explicit Transaction(const Connection& connection) : connection_(connection), open_(true) {}
  const Connection& connection_;
  bool open_;
};

std::vector<Candidate> as_candidates(const std::vector<CleanupFileTarget>& targets) {
  std::vector<Candidate> candidates;
  candidates.reserve(targets.size());
  for (const auto& target : targets) candidates.push_back({target.id, target.path});
  return candidates;
}

CleanupFileTarget chunk_target(const Candidate& candidate, std::string_view kind) {
  return {candidate.path, {fmt::format("{}:{}", kind, candidate.id)}, candidate.id};
}

void add_deletions(CleanupFileDeletionResult& into, CleanupFileDeletionResult more) {
  into.files_deleted += more.files_deleted;
  into.bytes_freed += more.bytes_freed;
  into.keys.merge(more.keys);
  for (auto& target : more.deleted) into.deleted.push_back(std::move(target));
}

std::string rfc3339_text(std::chrono::sys_seconds seconds, std::int64_t nanos) {
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(seconds - day);
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()), clock.hours().count(), clock.minutes().count(),
                  clock.seconds().count());
  if (nanos % 1'000'000'000 != 0) {
    if (nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  return text + "+00:00";
}

}  // namespace

Result<std::string> retention_cutoff(time::SystemTime now, std::uint32_t retention_days) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const std::int64_t nanos = (now - seconds).count();
  const std::int64_t cutoff = seconds.time_since_epoch().count() -
                              static_cast<std::int64_t>(retention_days) * SECONDS_PER_RETENTION_DAY;
  if (cutoff < EARLIEST_TEXT_SECONDS)
    return fail("Cleanup retention of {} days reaches before the earliest representable time",
                retention_days);
  return rfc3339_text(std::chrono::sys_seconds(std::chrono::seconds(cutoff)), nanos);
}

Result<void> verify_cleanup_database(const Connection& connection,
                                     const types::PersistedSyncState& persisted) {
  auto ids = db_reader::max_local_ids_with_conn(connection);
  if (!ids) return fail(std::move(ids.error()));
  auto fingerprint = db_reader::local_db_fingerprint();
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  const bool same_database = persisted.local_db_fingerprint == *fingerprint;
  const bool cursors_inside =
      persisted.last_synced_frames_id <= ids->max_frame_id &&
      persisted.last_synced_frame_text_id <= ids->max_frame_id &&
      (!ids->max_ocr_frame_id || persisted.last_synced_ocr_frame_id <= *ids->max_ocr_frame_id) &&
      persisted.last_synced_transcriptions_id <= ids->max_transcription_id &&
      persisted.last_synced_video_chunk_metadata_id <= ids->max_video_chunk_id &&
      persisted.last_synced_speakers_id <= ids->max_speaker_id &&
      persisted.last_synced_meetings_id <= ids->max_meeting_id;
  if (!same_database || !cursors_inside) return fail(std::string(DATABASE_CHANGED));
  return {};
}

std::int64_t ui_event_cleanup_cursor(const types::PersistedSyncState& persisted) {
  std::int64_t cursor = 0;
  if (auto it = persisted.mirror_cursors.find(std::string(UI_EVENTS_TABLE));
      it != persisted.mirror_cursors.end())
    cursor = it->second.local_id;
  if (auto it = persisted.mirror_failed_rows.find(std::string(UI_EVENTS_TABLE));
      it != persisted.mirror_failed_rows.end()) {
    std::optional<std::int64_t> lowest;
    for (const auto& row : it->second) {
      if (row.key.local_id)
        lowest = std::min(lowest.value_or(*row.key.local_id), *row.key.local_id);
    }
    if (lowest) cursor = std::min(cursor, std::max<std::int64_t>(*lowest - 1, 0));
  }
  return cursor;
}

bool confirmed_video_matches(const RecordingUploadState& state, std::int64_t id,
                             const std::string& path, std::stop_token stop) {
  auto it = state.uploads.find(fmt::format("video:{}", id));
  if (it == state.uploads.end()) return false;
  const auto& entry = it->second;
  if (entry.status != UploadStatus::Uploaded || entry.local_file_deleted || !entry.object_key ||
      entry.object_key->empty() || !entry.completed_at)
    return false;
  if (!is_allowed_cleanup_path(path) || !entry.sha256) return false;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (static_cast<std::uint64_t>(info.st_size) != entry.size_bytes) return false;
  auto hashed = media_state::read_file_sha256(path, std::move(stop));
  return hashed && *hashed == *entry.sha256;
}

std::vector<CleanupFileTarget> image_targets_before_cutoff(
    const std::vector<media_state::ImageUploadCleanupEntry>& entries, std::string_view cutoff) {
  std::map<std::string, CleanupFileTarget> by_path;
  for (const auto& entry : entries) {
    if (entry.timestamp.empty() || !(std::string_view(entry.timestamp) < cutoff)) continue;
    auto [it, created] = by_path.try_emplace(
        entry.source_path, CleanupFileTarget{entry.source_path, {}, entry.frame_id});
    it->second.keys.insert(entry.key);
  }
  std::vector<CleanupFileTarget> targets;
  for (auto& [path, target] : by_path) targets.push_back(std::move(target));
  return targets;
}

CleanupFileDeletionResult delete_files(const std::vector<CleanupFileTarget>& targets,
                                       std::string_view kind, std::optional<std::uint64_t> goal,
                                       const std::function<bool(const CleanupFileTarget&)>& confirm,
                                       std::stop_token stop) {
  CleanupFileDeletionResult result;
  for (const auto& target : targets) {
    if (stop.stop_requested()) break;
    if (goal && result.bytes_freed >= *goal) break;
    // Confirmed first: a candidate that is not confirmed is kept silently, wherever it lies,
    // so an unconfirmed file outside does not print the same line on every pass.
    if (confirm && !confirm(target)) continue;
    if (!is_allowed_cleanup_path(target.path)) {
      standard_error::print_line(
          "[cleanup] Skipping disallowed path outside .screenpipe ({} {}): {}", kind, target.id,
          target.path);
      continue;
    }
    // Deleted through folder handles, so a folder swapped for a link since the check above
    // cannot lead the deletion outside.
    auto removed = remove_recording_file(target.path);
    if (!removed) {
      standard_error::print_line("[cleanup] Failed to delete {} ({} {}): {}", target.path, kind,
                                 target.id, removed.error());
      continue;
    }
    // A file already gone counts as deleted, but frees nothing.
    result.deleted.push_back(target);
    result.keys.insert(target.keys.begin(), target.keys.end());
    if (!*removed) continue;
    result.files_deleted += 1;
    result.bytes_freed += **removed;
  }
  return result;
}

Result<media_state::MediaRowIds> rows_gone(const Connection& connection,
                                           const types::PersistedSyncState& persisted,
                                           const media_state::MediaRowIds& rows) {
  media_state::MediaRowIds gone;
  if (rows.empty()) return gone;
  auto read = Transaction::begin(connection, "DEFERRED");
  if (!read) return fail(std::move(read.error()));
  // Ids of another database say nothing about this one's rows.
  if (auto verified = verify_cleanup_database(connection, persisted); !verified)
    return fail(verified.error());
  const struct {
    sqlite::Identifier table;
    const std::set<std::int64_t>& ids;
    std::set<std::int64_t>& gone;
  } tables[] = {{"video_chunks", rows.video_chunks, gone.video_chunks},
                {"audio_chunks", rows.audio_chunks, gone.audio_chunks},
                {"frames", rows.frames, gone.frames}};
  for (const auto& [table, ids, gone_ids] : tables) {
    auto found = ids_without_rows(connection, table, ids);
    if (!found) return fail(std::move(found.error()));
    gone_ids = std::move(*found);
  }
  if (auto committed = read->commit(); !committed) return fail(committed.error());
  return gone;
}

Result<CleanupRunResult> run_cleanup(const Connection& connection, const CleanupInputs& inputs) {
  const types::PersistedSyncState& persisted = inputs.persisted;
  if (auto verified = verify_cleanup_database(connection, persisted); !verified)
    return fail(verified.error());

  // The cut-off comes before any deletion, so a retention out of range deletes nothing.
  const time::SystemTime now = time::system_now();
  const std::string now_text = time::format_rfc3339_shortest(now, time::UtcSuffix::PlusZero);
  std::string cutoff = now_text;
  if (inputs.enabled) {
    auto computed = retention_cutoff(now, inputs.retention_days);
    if (!computed) return fail(std::move(computed.error()));
    cutoff = std::move(*computed);
  }

  auto siblings = delete_evicted_video_siblings(connection);
  if (!siblings) return fail(std::move(siblings.error()));
  std::uint64_t files = siblings->files;
  std::uint64_t bytes = siblings->bytes;

  auto recordings = get_recording_disk_usage();
  if (!recordings) return fail(std::move(recordings.error()));
  const std::int64_t ui_cursor = inputs.enabled ? ui_event_cleanup_cursor(persisted) : 0;

  std::vector<Candidate> videos, pressure_videos, audio;
  {
    auto read = Transaction::begin(connection, "DEFERRED");
    if (!read) return fail(std::move(read.error()));
    if (auto verified = verify_cleanup_database(connection, persisted); !verified)
      return fail(verified.error());
    if (inputs.enabled) {
      auto collected = collect_video_chunks(connection, persisted.last_synced_frames_id, cutoff);
      if (!collected) return fail(std::move(collected.error()));
      videos = std::move(*collected);
    }
    if (*recordings >= STORAGE_PRESSURE_LIMIT_BYTES) {
      auto collected = collect_video_chunks(connection, persisted.last_synced_frames_id, now_text);
      if (!collected) return fail(std::move(collected.error()));
      std::set<std::int64_t> taken;
      for (const auto& video : videos) taken.insert(video.id);
      for (auto& video : *collected)
        if (!taken.contains(video.id)) pressure_videos.push_back(std::move(video));
    }
    if (inputs.enabled) {
      auto collected =
          collect_audio_chunks(connection, persisted.last_synced_transcriptions_id, cutoff);
      if (!collected) return fail(std::move(collected.error()));
      audio = std::move(*collected);
    }
    if (auto committed = read->commit(); !committed) return fail(committed.error());
  }

  std::vector<CleanupFileTarget> video_targets, audio_targets, pressure_targets;
  for (const auto& video : videos) {
    if (inputs.stop.stop_requested()) break;
    if (confirmed_video_matches(inputs.upload_state, video.id, video.path, inputs.stop))
      video_targets.push_back(chunk_target(video, "video"));
  }
  for (const auto& chunk : audio)
    if (inputs.confirmed_audio_ids.contains(chunk.id))
      audio_targets.push_back(chunk_target(chunk, "audio"));
  // Pressure videos are confirmed one by one in deletion order, only until the goal is met,
  // so a pass under pressure reads no more files than it deletes.
  for (const auto& video : pressure_videos)
    pressure_targets.push_back(chunk_target(video, "video"));
  const std::vector<CleanupFileTarget> image_targets =
      inputs.enabled ? image_targets_before_cutoff(inputs.image_entries, cutoff)
                     : std::vector<CleanupFileTarget>{};

  CleanupFileDeletionResult deleted_videos =
      delete_files(video_targets, "video", std::nullopt, nullptr, inputs.stop);
  CleanupFileDeletionResult deleted_audio =
      delete_files(audio_targets, "audio", std::nullopt, nullptr, inputs.stop);
  CleanupFileDeletionResult deleted_images =
      delete_files(image_targets, "image", std::nullopt, nullptr, inputs.stop);
  const std::uint64_t freed_by_age =
      deleted_videos.bytes_freed + deleted_audio.bytes_freed + deleted_images.bytes_freed;
  const std::uint64_t goal =
      saturating_sub(saturating_sub(*recordings, freed_by_age), STORAGE_PRESSURE_LIMIT_BYTES - 1);
  add_deletions(deleted_videos, delete_files(
                                    pressure_targets, "video", goal,
                                    [&](const CleanupFileTarget& target) {
                                      return confirmed_video_matches(inputs.upload_state, target.id,
                                                                     target.path, inputs.stop);
                                    },
                                    inputs.stop));

  std::uint64_t ui_events_deleted = 0;
  const bool any_deleted = !deleted_videos.deleted.empty() || !deleted_audio.deleted.empty() ||
                           !deleted_images.deleted.empty();
  if (any_deleted || ui_cursor > 0) {
    auto write = Transaction::begin(connection, "IMMEDIATE");
    if (!write) return fail(std::move(write.error()));
    if (auto verified = verify_cleanup_database(connection, persisted); !verified)
      return fail(verified.error());
    if (auto cleared = clear_deleted_db_paths(connection, as_candidates(deleted_videos.deleted),
                                              as_candidates(deleted_audio.deleted),
                                              as_candidates(deleted_images.deleted));
        !cleared)
      return fail(cleared.error());
    auto events = delete_synced_ui_events(connection, ui_cursor, cutoff);
    if (!events) return fail(std::move(events.error()));
    ui_events_deleted = *events;
    if (auto committed = write->commit(); !committed) return fail(committed.error());

    if (!deleted_videos.deleted.empty()) {
      auto again = delete_evicted_video_siblings(connection);
      if (!again) return fail(std::move(again.error()));
      files += again->files;
      bytes += again->bytes;
    }
  }

  CleanupRunResult result;
  result.completed_at =
      time::format_rfc3339_shortest(time::system_now(), time::UtcSuffix::PlusZero);
  result.files_deleted = files + deleted_videos.files_deleted + deleted_audio.files_deleted +
                         deleted_images.files_deleted;
  result.bytes_freed =
      bytes + deleted_videos.bytes_freed + deleted_audio.bytes_freed + deleted_images.bytes_freed;
  result.ui_events_deleted = ui_events_deleted;
  result.deleted_recording_keys = deleted_videos.keys;
  result.deleted_recording_keys.insert(deleted_audio.keys.begin(), deleted_audio.keys.end());
  result.deleted_image_keys = deleted_images.keys;
  return result;
}

}  // namespace framewell::sync::cleanup
