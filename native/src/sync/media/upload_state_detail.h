// What the files of the media upload state share and nobody else uses: the status names,
// the keys each record is written with, saturating counts, and the reading and writing of
// the document (upload_state_reader.cpp, upload_state_writer.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "sync/media/upload_state.h"

namespace framewell::sync::media_state::detail {

inline constexpr std::string_view LOG_TARGET = "framewell_poc_lib::sync::media_state";

inline constexpr std::array<std::pair<UploadStatus, std::string_view>, 5> STATUS_TEXTS{{
    {UploadStatus::Pending, "pending"},
    {UploadStatus::Uploading, "uploading"},
    {UploadStatus::UploadedPendingConfirmation, "uploaded_pending_confirmation"},
    {UploadStatus::Uploaded, "uploaded"},
    {UploadStatus::Failed, "failed"},
}};

// The keys of each record this version reads and writes, in the order it writes them; any
// other key is kept as the file held it and written after these.
inline constexpr std::array<std::string_view, 16> RECORDING_KEYS{
    "kind",         "local_chunk_id", "status",     "local_file_deleted",
    "object_key",   "size_bytes",     "sha256",     "time_start",
    "time_end",     "duration",       "fps",        "device_name",
    "content_type", "attempts",       "last_error", "completed_at"};
inline constexpr std::array<std::string_view, 15> IMAGE_KEYS{
    "local_frame_id", "source_type",  "status",      "local_file_deleted", "object_key",
    "size_bytes",     "sha256",       "source_path", "timestamp",          "device_name",
    "frame_name",     "content_type", "attempts",    "last_error",         "completed_at"};
inline constexpr std::array<std::string_view, 2> RETIRED_KEYS{"synced", "uploaded_bytes"};

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return b > max - a ? max : a + b;
}

}  // namespace framewell::sync::media_state::detail
