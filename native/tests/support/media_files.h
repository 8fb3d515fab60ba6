// Real video files for tests, made with the system's ffmpeg at test time: small test-pattern
// clips in H.264 or HEVC at a chosen length, frame rate and size.
#pragma once

#include <filesystem>
#include <string>

namespace framewell::support {

struct VideoOptions {
  double seconds = 2;
  // A fraction such as "30" or "1/2" (one frame every two seconds).
  std::string fps = "30";
  int width = 320;
  int height = 240;
  // "libx264" or "libx265".
  std::string encoder = "libx264";
};

// Writes the clip (parent folders created) and returns whether ffmpeg succeeded.
bool make_video(const std::filesystem::path& path, const VideoOptions& video = {});

// The system's ffprobe.
std::filesystem::path system_ffprobe();

}  // namespace framewell::support
