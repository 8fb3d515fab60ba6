// The retirement of entries nobody consults again, and the counts over the entries: what
// left keeps counting in the retired totals, so the upload counters never shrink.
#include <cstdint>
#include <filesystem>
#include <set>
#include <system_error>

#include "sync/media/upload_state.h"
#include "sync/media/upload_state_detail.h"

namespace framewell::sync::media_state {

namespace {

using detail::saturating_add;

// Starts from the retired totals, so entries that have left the map still count. With 10 retired
// and 3 uploaded entries in the map, synced is 13. A status other than Uploaded counts as pending.
template <typename Map>
UploadAggregate aggregate_of(const Map& map, bool skip_deleted_pending,
                             const RetiredUploads& retired) {
  UploadAggregate total;
  total.synced = retired.synced;
  total.uploaded_bytes = retired.uploaded_bytes;
  for (const auto& [key, entry] : map) {
    if (entry.status == UploadStatus::Uploaded) {
      total.synced = saturating_add(total.synced, 1);
      total.uploaded_bytes = saturating_add(total.uploaded_bytes, entry.size_bytes);
      continue;
    }
    // Such an entry adds to no total, and its error is not reported either.
    if (skip_deleted_pending && entry.local_file_deleted) continue;
    total.pending = saturating_add(total.pending, 1);
    total.pending_bytes = saturating_add(total.pending_bytes, entry.size_bytes);
    // The last pending entry in map order that has an error wins, which need not be the most
    // recent failure.
    if (entry.last_error) total.last_error = entry.last_error;
  }
  return total;
}

// Whether the entry's file is gone, once its row is. A recording entry keeps no path: the
// chunk's row is the only record of where its file lies, so without the row nothing can
// reach the file again, to upload it or to delete it. An image entry names its file.
bool file_gone_with_row(const RecordingUploadEntry&) {
  return true;
}
bool file_gone_with_row(const ImageUploadEntry& entry) {
  if (entry.local_file_deleted || !entry.source_path) return true;
  std::error_code error;
  // symlink_status looks at the link itself, so a dangling link still counts as present. With the
  // error code it reports failure without throwing, and a failure other than "not found" gives
  // another type, which keeps the entry.
  const auto status = std::filesystem::symlink_status(*entry.source_path, error);
  return status.type() == std::filesystem::file_type::not_found;
}

std::int64_t row_id(const RecordingUploadEntry& entry) {
  return entry.local_chunk_id;
}
std::int64_t row_id(const ImageUploadEntry& entry) {
  return entry.local_frame_id;
}

}  // namespace

// Takes entries of every status. Video and audio ids go into separate sets because the same number
// can name a row of each kind.
MediaRowIds RecordingUploadState::rows_of_entries() const {
  MediaRowIds rows;
  for (const auto& [key, entry] : uploads) {
    (entry.kind == RecordingChunkKind::Video ? rows.video_chunks : rows.audio_chunks)
        .insert(entry.local_chunk_id);
  }
  for (const auto& [key, entry] : image_uploads) rows.frames.insert(entry.local_frame_id);
  return rows;
}

// Erases the entries whose row is in rows_gone and whose file is gone, and returns how many left
// both maps. If three go and two of them were uploaded with 5 bytes each, it returns 3 while the
// retired totals grow by 2 and 10. Pending ones leave no trace in the totals.
std::size_t RecordingUploadState::drop_entries_without_rows(const MediaRowIds& rows_gone) {
  const auto drop = [](auto& map, RetiredUploads& retired, auto&& rows_of) {
    return std::erase_if(map, [&](const auto& item) {
      const auto& entry = item.second;
      // The row is tested first, so the disk is consulted only for image entries whose row is
      // gone.
      if (!rows_of(entry).contains(row_id(entry)) || !file_gone_with_row(entry)) return false;
      if (entry.status == UploadStatus::Uploaded) {
        retired.synced = saturating_add(retired.synced, 1);
        retired.uploaded_bytes = saturating_add(retired.uploaded_bytes, entry.size_bytes);
      }
      return true;
    });
  };
  // The explicit reference return type keeps the lambda from copying a whole set for each entry.
  return drop(uploads, retired_uploads,
              [&](const RecordingUploadEntry& entry) -> const std::set<std::int64_t>& {
                return entry.kind == RecordingChunkKind::Video ? rows_gone.video_chunks
                                                               : rows_gone.audio_chunks;
              }) +
         drop(image_uploads, retired_image_uploads,
              [&](const ImageUploadEntry&) -> const std::set<std::int64_t>& {
                return rows_gone.frames;
              });
}

// Moves finished entries into the retired totals, so the synced count and uploaded bytes of the
// aggregates stay the same.
std::size_t RecordingUploadState::retire_deleted_uploads(
    const std::set<std::int64_t>& videos_kept) {
  const auto retire = [](auto& map, RetiredUploads& retired, auto&& kept) {
    return std::erase_if(map, [&](const auto& item) {
      const auto& entry = item.second;
      if (entry.status != UploadStatus::Uploaded || !entry.local_file_deleted || kept(entry))
        return false;
      retired.synced = saturating_add(retired.synced, 1);
      retired.uploaded_bytes = saturating_add(retired.uploaded_bytes, entry.size_bytes);
      return true;
    });
  };
  return retire(uploads, retired_uploads,
                [&](const RecordingUploadEntry& entry) {
                  // The id alone is not enough: an audio chunk whose id is in videos_kept is still
                  // retired.
                  return entry.kind == RecordingChunkKind::Video &&
                         videos_kept.contains(entry.local_chunk_id);
                }) +
         retire(image_uploads, retired_image_uploads,
                [](const ImageUploadEntry&) { return false; });
}

UploadAggregate RecordingUploadState::aggregate() const {
  return aggregate_of(uploads, /*skip_deleted_pending=*/true, retired_uploads);
}

// Unlike the recordings, a pending image still counts after its local file is deleted.
UploadAggregate RecordingUploadState::image_aggregate() const {
  return aggregate_of(image_uploads, /*skip_deleted_pending=*/false, retired_image_uploads);
}

}  // namespace framewell::sync::media_state
