/*
 * Makes test clips by running ffmpeg through the shell on its generated test pattern, and names
 * the ffprobe to inspect them with.
 */
#include "support/media_files.h"

#include <cstdlib>

#include <fmt/format.h>

namespace framewell::support {

bool make_video(const std::filesystem::path& path, const VideoOptions& video) {
  std::filesystem::create_directories(path.parent_path());
  const std::string extra = video.encoder == "libx265" ? "-x265-params log-level=none" : "";
  const std::string command = fmt::format(
      "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc=size={}x{}:rate={}' -t {} -c:v {} {} "
      "-pix_fmt yuv420p '{}' </dev/null >/dev/null 2>&1",
      video.width, video.height, video.fps, video.seconds, video.encoder, extra, path.string());
  // Zero means the shell ran and ffmpeg succeeded; a missing ffmpeg also ends up as false.
  return std::system(command.c_str()) == 0;
}

std::filesystem::path system_ffprobe() {
  return "/usr/bin/ffprobe";
}

}  // namespace framewell::support
