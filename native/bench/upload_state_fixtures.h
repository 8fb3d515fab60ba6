// What the upload-state benches build their states from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/files/fs.h"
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
      : texts_{first.serialize(), second.serialize()}, path_(*sync::media_state::state_path()) {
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

// Files of the upload state a damaged disk or a newer version could leave, each shape
// repeated until the text holds about `bytes` bytes.
enum class Pathology {
  // Entries each holding a value nested as deep as a file is read.
  DeepEntries,
  // One entry holding a value nested far deeper than that, brackets all the way.
  FarTooDeepEntry,
  // Entries each holding a number out of range.
  OutOfRangeNumbers,
  // An unknown top-level member of many keys.
  HugeUnknownMember,
  // One entry with many keys this version does not know.
  ManyUnknownKeys,
  // An unknown member holding one object of many keys (half the text), then as many empty
  // objects as the rest holds, all at one depth.
  WideThenSmallInAMember,
  // One entry of many keys (half the text), then as many empty entries as the rest holds.
  WideThenSmallEntries,
};

inline std::string pathological_state(Pathology shape, std::size_t bytes) {
  constexpr std::string_view entry =
      R"("kind": "video", "local_chunk_id": 1, "status": "uploaded", "size_bytes": 5, )"
      R"("attempts": 0)";
  std::string out = R"({"schema_version": 4, "uploads": {)";
  const auto fill = [&](auto&& piece) {
    for (std::size_t i = 0; out.size() < bytes; ++i) piece(i);
  };
  switch (shape) {
    case Pathology::DeepEntries: {
      // The top-level object, the map and the entry take three of the 127 levels read.
      const std::string deep = std::string(124, '[') + std::string(124, ']');
      fill([&](std::size_t i) {
        out += fmt::format("{}\"video:{}\": {{{}, \"extra\": {}}}", i ? ", " : "", i, entry, deep);
      });
      out += "}";
      break;
    }
    case Pathology::FarTooDeepEntry: {
      const std::size_t levels = bytes / 2;
      out += fmt::format("\"video:1\": {{{}, \"extra\": {}{}}}}}", entry, std::string(levels, '['),
                         std::string(levels, ']'));
      break;
    }
    case Pathology::OutOfRangeNumbers:
      fill([&](std::size_t i) {
        out +=
            fmt::format("{}\"video:{}\": {{{}, \"time_start\": 1e400}}", i ? ", " : "", i, entry);
      });
      out += "}";
      break;
    case Pathology::HugeUnknownMember:
      out += R"(}, "future": {)";
      fill([&](std::size_t i) { out += fmt::format("{}\"k{}\": {}", i ? ", " : "", i, i); });
      out += "}";
      break;
    case Pathology::ManyUnknownKeys:
      out += fmt::format("\"video:1\": {{{}", entry);
      fill([&](std::size_t i) { out += fmt::format(", \"u{}\": {}", i, i); });
      out += "}}";
      break;
    case Pathology::WideThenSmallInAMember:
    case Pathology::WideThenSmallEntries: {
      const bool member = shape == Pathology::WideThenSmallInAMember;
      out += member ? R"(}, "future": [{)" : R"("video:0": {)";
      for (std::size_t i = 0; out.size() < bytes / 2; ++i)
        out += fmt::format("{}\"k{}\": {}", i ? ", " : "", i, i);
      out += "}";
      fill([&](std::size_t i) {
        out += member ? ", {}" : fmt::format(", \"video:{}\": {{}}", i + 1);
      });
      out += member ? "]" : "}";
      break;
    }
  }
  out += "}";
  return out;
}

}  // namespace framewell::bench
