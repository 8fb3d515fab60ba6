// Where the capture engine's runtime lives: the folder that travels with the application
// and the three executables in it. Resolved once at start-up and copied to every part that
// starts one of them.
#pragma once

#include <filesystem>

namespace framewell::runtime {

struct RecorderRuntimePaths {
  std::filesystem::path root;
  std::filesystem::path screenpipe;
  std::filesystem::path ffmpeg;
  std::filesystem::path ffprobe;

  friend bool operator==(const RecorderRuntimePaths&, const RecorderRuntimePaths&) = default;
};

}  // namespace framewell::runtime
