// What the media pass reads from tools and engine files: ffprobe's output (the first line of
// the input is its standard error, the rest its standard output), and a video chunk's cursor
// trace fitted to the probed size as the upload copy gets it.
#include "base/text/json.h"
#include "fuzz_input.h"
#include "sync/media/probe.h"
#include "sync/types/capture_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace media = framewell::sync::media_state;
  const auto text = framewell::fuzz::as_text(data, size);
  std::string_view output = text;
  const std::string_view error = framewell::fuzz::take_line(output);
  (void)media::parse_ffprobe_video_metadata(output, error);
  if (media::parse_ffprobe_video_metadata(text, "")) framewell::fuzz::require_within_nesting(text);
  for (bool sized : {false, true}) {
    framewell::sync::types::LocalRecordingChunk chunk;
    chunk.id = 1;
    chunk.time_start = 0.0;
    chunk.cursor_trace = std::string(text);
    if (sized) {
      chunk.coordinate_metadata.video_width = 1920;
      chunk.coordinate_metadata.video_height = 1080;
    }
    media::apply_probed_video_metadata(chunk, media::VideoMetadataProbe{12.5, 1280, 720});
    if (chunk.cursor_trace) framewell::fuzz::require_within_nesting(text);
  }
  if (auto trace = framewell::json::parse(text)) (void)media::cursor_trace_upload_space(*trace);
  return 0;
}
