// What the upload-state benches build their states from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/result.h"
#include "sync/media/upload_state.h"

namespace framewell::bench {

// A one-minute video chunk of the first monitor, as the engine records them one after
// another; the file path is the caller's to set.
inline sync::types::LocalRecordingChunk video_chunk(std::int64_t id) {
  sync::types::LocalRecordingChunk chunk;
  chunk.id = id;
  chunk.kind = sync::media_state::RecordingChunkKind::Video;
  chunk.size_bytes = 4'000'000 + static_cast<std::uint64_t>(id);
  chunk.sha256 = fmt::format("{:064x}", id);
  chunk.time_start = 1.7e9 + static_cast<double>(id) * 60.0;
  chunk.time_end = *chunk.time_start + 60.0;
  chunk.duration = 60.0;
  chunk.fps = 0.5;
  chunk.device_name = "monitor_1";
  chunk.content_type = "video/mp4";
  return chunk;
}

// Two versions of the upload state taking turns on disk, so that no load finds the bytes
// it read last and every load is a full parse, as after another writer changed the file.
class AlternatingStateFile {
 public:
  AlternatingStateFile(const sync::media_state::RecordingUploadState& first,
                       const sync::media_state::RecordingUploadState& second)
      : texts_{first.serialize(), second.serialize()},
        path_(*sync::media_state::state_path()) {
    std::filesystem::create_directories(path_.parent_path());
  }

  // Writes the version that is not on disk.
  Result<void> write_next() { return fs::write_owner_only(path_, texts_[turn_++ % 2]); }

  std::size_t bytes() const { return texts_[0].size(); }

 private:
  std::string texts_[2];
  std::filesystem::path path_;
  std::size_t turn_ = 0;
};

}  // namespace framewell::bench
