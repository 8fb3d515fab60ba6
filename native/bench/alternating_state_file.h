// Two versions of the upload state taking turns on disk, so that no load finds the bytes
// it read last and every load is a full parse, as after another writer changed the file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

#include "base/fs.h"
#include "base/result.h"
#include "sync/media/upload_state.h"

namespace framewell::bench {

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
