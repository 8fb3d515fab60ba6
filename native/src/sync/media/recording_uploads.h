// The recording phase of a sync pass: every finished video chunk of the capture engine goes
// to object storage (upload address, signed PUT, completion call) and is recorded in the
// media upload state, where the storage cleanup later finds its storage key.
//
// Chunk paths come from the engine's database, which is outside input: nothing is read for
// upload unless its canonical path is a regular file inside ~/.screenpipe. Each video is
// checked with ffprobe before its upload begins. The upload-state lock is held throughout,
// except while a chunk is on the network, and the state file is reloaded afterwards so
// that what others saved meanwhile survives. Audio chunks are not uploaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sync/media/upload_state.h"
#include "sync/recording_system_client/client.h"
#include "sync/types/capture_rows.h"

namespace framewell::sync::media_state {

// An upload entry is tried while its attempts are below this.
inline constexpr std::uint32_t RECORDING_UPLOAD_RETRY_LIMIT = 3;

// What the phase needs of the sync engine.
struct RecordingPhaseContext {
  // The engine's upload-state lock: held from load to save, never across the network.
  std::mutex& upload_state_lock;
  // Reads `machine_id` under the persisted-state lock.
  std::function<std::string()> machine_id;
  // Writes the aggregate into the persisted upload counters under that lock.
  std::function<void(const UploadAggregate&)> store_aggregate;
  std::filesystem::path ffprobe;
  // Cancels a request in flight (the loops' stop).
  std::stop_token stop;
};

// What the uploads of one pass are bounded by and sent under.
struct RecordingUploadRun {
  std::string access_token;
  std::string user_id;
  // Possibly empty: no device was registered because no chunk was waiting.
  std::string device_id;
  std::int64_t last_synced_frames_id = 0;
  std::int64_t last_synced_transcriptions_id = 0;
  std::int64_t last_synced_video_chunk_metadata_id = 0;
};

// Succeeds with the text of the last chunk failure recorded, if any. Fails (ending the
// pass) when the chunks cannot be read, the device is missing, the state cannot be saved,
// the capture database changed during an upload, or the session expired ("AUTH_EXPIRED…").
Result<std::optional<std::string>> run_recording_uploads(
    const RecordingPhaseContext& context, const recording_system_client::WorkspaceSync& client,
    const RecordingUploadRun& run);

// Upload address, signed PUT (once more with a fresh address when storage refused it as
// expired or forbidden) and completion; the storage key of the completed upload.
Result<std::string> upload_recording_chunk(const recording_system_client::WorkspaceSync& client,
                                           const RecordingUploadRun& run,
                                           const types::LocalRecordingChunk& upload_copy,
                                           const std::filesystem::path& canonical_path,
                                           std::uint64_t size, const std::string& sha256,
                                           std::stop_token stop = {});

// The canonical path of a regular file inside ~/.screenpipe, or why not.
Result<std::filesystem::path> validate_managed_upload_path(std::string_view path,
                                                           std::string_view label);
bool is_missing_upload_source_error(std::string_view text);
bool is_transient_upload_error(std::string_view text);
std::optional<std::string> resolve_file_sha256(const std::filesystem::path& path,
                                               const std::optional<std::string>& known);
std::optional<std::string> resolve_recording_content_type(const types::LocalRecordingChunk& chunk,
                                                          const std::filesystem::path& path);

}  // namespace framewell::sync::media_state
