#include "sync/media/probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/child_environment.h"
#include "base/standard_error.h"
#include "base/text/strings.h"

namespace framewell::sync::media_state {

namespace {

using json::Json;

constexpr double MIN_FPS = 1.0;
constexpr double MAX_FPS = 240.0;
constexpr std::chrono::milliseconds EXIT_POLL{5};

// ---- running the process --------------------------------------------------------------

struct ProcessOutput {
  std::string standard_output;
  std::string standard_error;
  int wait_status = 0;
};

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Runs the program with the arguments, collecting both outputs. When `budget` runs out the
// process is killed and reaped, and the result says so by being empty.
Result<std::optional<ProcessOutput>> run_with_budget(const std::vector<std::string>& argv,
                                                     std::chrono::milliseconds budget) {
  Pipe out, err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("failed to run ffprobe: {}", std::strerror(errno));
  out.read = fds[0];
  out.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("failed to run ffprobe: {}", std::strerror(errno));
  err.read = fds[0];
  err.write = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  auto environment = environment::child_environment();
  const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(),
                                    environment::as_environment_block(environment).data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail("failed to run ffprobe: {}", std::strerror(spawned));
  ::close(out.write);
  out.write = -1;
  ::close(err.write);
  err.write = -1;

  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto remaining_ms = [&] {
    return std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
  };
  auto kill_and_reap = [&] {
    ::kill(pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
  };

  ProcessOutput output;
  std::array<pollfd, 2> watched{{{out.read, POLLIN, 0}, {err.read, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&output.standard_output, &output.standard_error};
  int open_streams = 2;
  std::array<char, 65'536> buffer{};
  while (open_streams > 0) {
    const long long wait_ms = remaining_ms();
    if (wait_ms == 0) {
      kill_and_reap();
      return std::optional<ProcessOutput>{};
    }
    const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(wait_ms));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const std::string error = std::strerror(errno);
      kill_and_reap();
      return fail("failed to run ffprobe: {}", error);
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      const ssize_t got = ::read(watched[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        watched[i].fd = -1;
        --open_streams;
      }
    }
  }

  for (;;) {
    const pid_t done = ::waitpid(pid, &output.wait_status, WNOHANG);
    if (done == pid) return std::optional<ProcessOutput>{std::move(output)};
    if (done < 0 && errno != EINTR) {
      const std::string error = std::strerror(errno);
      kill_and_reap();
      return fail("failed to run ffprobe: {}", error);
    }
    if (remaining_ms() == 0) {
      kill_and_reap();
      return std::optional<ProcessOutput>{};
    }
    std::this_thread::sleep_for(EXIT_POLL);
  }
}

// ---- reading the answer ----------------------------------------------------------------

struct FfprobeStream {
  std::optional<std::string> codec_name;
  std::optional<std::int64_t> width, height;
  std::optional<std::string> duration, nb_read_packets;
};

struct FfprobeOutput {
  std::vector<FfprobeStream> streams;
  std::optional<std::string> format_duration;
};

Result<FfprobeOutput> read_ffprobe_output(const Json& document) {
  if (!document.is_object()) return fail(json::invalid_type(document, "struct FfprobeOutput"));
  auto streams = document.find("streams");
  if (streams == document.end()) return fail(json::missing_field("streams"));
  if (!streams->is_array()) return fail(json::invalid_type(*streams, "a sequence"));
  FfprobeOutput output;
  for (const Json& stream : *streams) {
    FfprobeStream read;
    auto codec = json::optional(stream, "codec_name", json::read_string);
    if (!codec) return fail(std::move(codec.error()));
    auto width = json::optional(stream, "width", json::read_i64);
    if (!width) return fail(std::move(width.error()));
    auto height = json::optional(stream, "height", json::read_i64);
    if (!height) return fail(std::move(height.error()));
    auto duration = json::optional(stream, "duration", json::read_string);
    if (!duration) return fail(std::move(duration.error()));
    auto packets = json::optional(stream, "nb_read_packets", json::read_string);
    if (!packets) return fail(std::move(packets.error()));
    output.streams.push_back({*codec, *width, *height, *duration, *packets});
  }
  if (auto format = document.find("format"); format != document.end() && !format->is_null()) {
    auto duration = json::optional(*format, "duration", json::read_string);
    if (!duration) return fail(std::move(duration.error()));
    output.format_duration = *duration;
  }
  return output;
}

std::optional<std::uint64_t> parse_packet_count(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// ---- the cursor trace ------------------------------------------------------------------

std::optional<std::pair<double, double>> number_pair(const Json& value) {
  if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number())
    return std::nullopt;
  return std::pair{value[0].get<double>(), value[1].get<double>()};
}

std::optional<std::pair<std::int64_t, std::int64_t>> integer_pair(const Json& value) {
  if (!value.is_array() || value.size() != 2) return std::nullopt;
  auto first = json::read_i64(value[0]);
  auto second = json::read_i64(value[1]);
  if (!first || !second) return std::nullopt;
  return std::pair{*first, *second};
}

bool equal_present(const std::optional<double>& present, double value) {
  return present && *present == value;
}

// The trace's `v` must be the integer 2.
bool is_version_two(const Json& trace) {
  auto version = trace.find("v");
  return version != trace.end() && version->is_number_integer() &&
         version->get<std::int64_t>() == 2;
}

std::optional<std::string> fitted_trace(std::string_view text, bool had_video_size,
                                        std::int64_t old_width, std::int64_t old_height,
                                        const VideoMetadataProbe& probe,
                                        const types::RecordingCoordinateMetadata& metadata) {
  // The trace comes from the capture engine's files: read within the nesting limit, as the
  // value is written out again below.
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  Json trace = std::move(*parsed);
  if (!trace.is_object() || !is_version_two(trace)) return std::nullopt;
  auto space = cursor_trace_upload_space(trace);
  if (!space) return std::nullopt;
  if (had_video_size) {
    if (space->video_width != old_width || space->video_height != old_height) return std::nullopt;
    trace["space"]["video"] = Json::array({probe.width, probe.height});
  }
  space = cursor_trace_upload_space(trace);
  if (!space || !cursor_trace_space_matches_metadata(*space, metadata)) return std::nullopt;
  try {
    return trace.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Result<VideoMetadataProbe> probe_video_metadata(const std::filesystem::path& ffprobe,
                                                const std::filesystem::path& video,
                                                std::chrono::milliseconds budget) {
  const std::vector<std::string> argv{
      ffprobe.string(),
      "-v",
      "error",
      "-select_streams",
      "v:0",
      "-count_packets",
      "-show_entries",
      "stream=codec_name,width,height,duration,nb_read_packets:format=duration",
      "-of",
      "json",
      video.string(),
  };
  auto ran = run_with_budget(argv, budget);
  if (!ran) return fail(std::move(ran.error()));
  if (!*ran)
    return fail("ffprobe exceeded its {} second validation budget",
                std::chrono::duration_cast<std::chrono::seconds>(FFPROBE_BUDGET).count());
  const ProcessOutput& output = **ran;
  const std::string standard_error = json::to_valid_utf8(output.standard_error);
  if (!WIFEXITED(output.wait_status) || WEXITSTATUS(output.wait_status) != 0)
    return fail("ffprobe exited unsuccessfully: {}", strings::trim(standard_error));
  return parse_ffprobe_video_metadata(json::to_valid_utf8(output.standard_output), standard_error);
}

Result<VideoMetadataProbe> parse_ffprobe_video_metadata(std::string_view standard_output,
                                                        std::string_view standard_error) {
  if (auto errors = strings::trim(standard_error); !errors.empty())
    return fail("ffprobe reported media errors: {}", errors);
  // A key named twice in any object is refused.
  auto document = json::parse_strict(standard_output);
  if (!document) return fail("invalid ffprobe JSON: {}", document.error());
  auto output = read_ffprobe_output(*document);
  if (!output) return fail("invalid ffprobe JSON: {}", output.error());
  if (output->streams.empty()) return fail("ffprobe found no video stream");
  const FfprobeStream& stream = output->streams.front();
  if (stream.codec_name != "h264") return fail("primary video stream is not H.264");
  std::optional<double> duration = parse_ffprobe_number(stream.duration);
  if (!duration) duration = parse_ffprobe_number(output->format_duration);
  if (!duration) return fail("video duration is missing or invalid");
  if (!stream.width || *stream.width <= 0) return fail("video width is missing or invalid");
  if (!stream.height || *stream.height <= 0) return fail("video height is missing or invalid");
  const auto packets = parse_packet_count(stream.nb_read_packets);
  if (!packets || *packets == 0) return fail("video has no readable video packets");
  const double fps = static_cast<double>(*packets) / *duration;
  if (!(fps >= MIN_FPS && fps <= MAX_FPS))
    return fail("video frame rate {:.3f} is outside 1-240 FPS", fps);
  return VideoMetadataProbe{*duration, *stream.width, *stream.height};
}

std::optional<double> parse_ffprobe_number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  const std::optional<double> value = strings::parse_decimal_double(*text);
  if (!value || !std::isfinite(*value) || *value <= 0) return std::nullopt;
  return value;
}

void apply_probed_video_metadata(types::LocalRecordingChunk& chunk,
                                 const VideoMetadataProbe& probe) {
  const bool own_offset = chunk.capture_start_relative_ms &&
                          std::isfinite(*chunk.capture_start_relative_ms) &&
                          *chunk.capture_start_relative_ms >= 0;
  const bool own_duration = chunk.duration && std::isfinite(*chunk.duration) && *chunk.duration > 0;
  if (!(own_offset && own_duration) && chunk.time_start) {
    chunk.duration = probe.duration;
    chunk.time_end = *chunk.time_start + probe.duration;
  }

  auto& metadata = chunk.coordinate_metadata;
  const bool had_video_size = metadata.video_width && metadata.video_height;
  const std::int64_t old_width = metadata.video_width.value_or(0);
  const std::int64_t old_height = metadata.video_height.value_or(0);
  metadata.video_width = probe.width;
  metadata.video_height = probe.height;

  std::optional<std::string> trace = std::exchange(chunk.cursor_trace, std::nullopt);
  if (!trace) return;
  chunk.cursor_trace = fitted_trace(*trace, had_video_size, old_width, old_height, probe, metadata);
  if (!chunk.cursor_trace)
    standard_error::print_line(
        "[sync] Omitting cursor trace with incompatible coordinate metadata for video chunk {}",
        chunk.id);
}

std::optional<CursorTraceUploadSpace> cursor_trace_upload_space(const Json& trace) {
  if (!trace.is_object()) return std::nullopt;
  auto space_it = trace.find("space");
  if (space_it == trace.end() || !space_it->is_object()) return std::nullopt;
  const Json& space = *space_it;
  auto scale = space.find("scale_factor");
  if (scale == space.end()) return std::nullopt;
  auto origin = space.find("origin");
  auto size = space.find("size");
  auto video = space.find("video");
  auto display = space.find("display_id");
  if (origin == space.end() || size == space.end() || video == space.end() ||
      display == space.end() || !display->is_string())
    return std::nullopt;
  auto origin_pair = number_pair(*origin);
  auto size_pair = number_pair(*size);
  auto video_pair = integer_pair(*video);
  if (!origin_pair || !size_pair || !video_pair) return std::nullopt;
  CursorTraceUploadSpace read;
  std::tie(read.origin_x, read.origin_y) = *origin_pair;
  std::tie(read.width, read.height) = *size_pair;
  std::tie(read.video_width, read.video_height) = *video_pair;
  read.display_id = display->get<std::string>();
  if (!scale->is_null()) {
    if (!scale->is_number()) return std::nullopt;
    read.scale_factor = scale->get<double>();
  }
  return read;
}

bool cursor_trace_space_matches_metadata(const CursorTraceUploadSpace& space,
                                         const types::RecordingCoordinateMetadata& metadata) {
  if (!equal_present(metadata.coordinate_space_origin_x, space.origin_x) ||
      !equal_present(metadata.coordinate_space_origin_y, space.origin_y))
    return false;
  if (!equal_present(metadata.coordinate_space_width, space.width) ||
      !equal_present(metadata.coordinate_space_height, space.height))
    return false;
  if (metadata.video_width != space.video_width || metadata.video_height != space.video_height)
    return false;
  if (metadata.display_id != space.display_id) return false;
  if (metadata.display_scale_factor)
    return space.scale_factor && *space.scale_factor == *metadata.display_scale_factor;
  return !space.scale_factor;
}

}  // namespace framewell::sync::media_state
