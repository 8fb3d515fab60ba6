#include "sync/media/probe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>

#include "base/files/fs.h"
#include "support/comma_decimal_locale.h"
#include "support/media_files.h"
#include "support/temp_home.h"

namespace framewell::sync::media_state {
namespace {

using support::make_video;
using support::system_ffprobe;
using support::VideoOptions;

class VideoProbe : public support::TempHomeTest {};

TEST_F(VideoProbe, RealFilesMadeByFfmpeg) {
  const auto good = home() / "good.mp4";
  ASSERT_TRUE(make_video(good, {.seconds = 10, .fps = "30", .width = 320, .height = 240}));
  auto probed = probe_video_metadata(system_ffprobe(), good);
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_NEAR(probed->duration, 10.0, 0.05);
  EXPECT_EQ(probed->width, 320);
  EXPECT_EQ(probed->height, 240);

  const auto hevc = home() / "hevc.mp4";
  ASSERT_TRUE(make_video(hevc, {.seconds = 1, .encoder = "libx265"}));
  EXPECT_EQ(probe_video_metadata(system_ffprobe(), hevc).error(),
            "primary video stream is not H.264");

  const auto slow = home() / "slow.mp4";
  ASSERT_TRUE(make_video(slow, {.seconds = 10, .fps = "1/2"}));
  EXPECT_EQ(probe_video_metadata(system_ffprobe(), slow).error(),
            "video frame rate 0.500 is outside 1-240 FPS");

  const auto truncated = home() / "truncated.mp4";
  const std::string bytes = *fs::read_file(good);
  std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  auto broken = probe_video_metadata(system_ffprobe(), truncated);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("ffprobe exited unsuccessfully: ")) << broken.error();

  auto missing_tool = probe_video_metadata(home() / "no-ffprobe", good);
  ASSERT_FALSE(missing_tool);
  EXPECT_TRUE(missing_tool.error().starts_with("failed to run ffprobe: ")) << missing_tool.error();
}

TEST_F(VideoProbe, AHangingProbeIsKilledAndReapedAtItsBudget) {
  const auto pid_file = home() / "pid";
  const auto fake = home() / "ffprobe";
  std::ofstream(fake) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 30\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);

  const auto started = std::chrono::steady_clock::now();
  auto probed = probe_video_metadata(fake, home() / "any.mp4", std::chrono::milliseconds(400));
  // Ended at its budget, far from the 30 s the hanging tool would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error(), "ffprobe exceeded its 10 second validation budget");
  const pid_t pid = std::stoi(*fs::read_file(pid_file));
  // Killed and reaped: not even a zombie is left.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

std::string answer(const std::string& stream, const std::string& format = "null") {
  return R"({"streams": [)" + stream + R"(], "format": )" + format + "}";
}

TEST(FfprobeAnswer, ChecksInOrder) {
  const std::string ok = R"({"codec_name": "h264", "width": 1920, "height": 1080,
                             "duration": "10.0", "nb_read_packets": "300"})";
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    std::string expected;  // empty: passes
  };
  const Case cases[] = {
      {"clean", answer(ok), " \n ", ""},
      {"media errors", answer(ok), " bad frame \n", "ffprobe reported media errors: bad frame"},
      {"no streams", R"({"streams": []})", "", "ffprobe found no video stream"},
      {"upper case codec", answer(R"({"codec_name": "H264"})"), "",
       "primary video stream is not H.264"},
      {"no codec", answer(R"({"width": 5})"), "", "primary video stream is not H.264"},
      {"format duration instead of N/A",
       answer(R"({"codec_name": "h264", "width": 1, "height": 1, "duration": "N/A",
                  "nb_read_packets": "125"})",
              R"({"duration": "12.5"})"),
       "", ""},
      {"zero duration, no format",
       answer(R"({"codec_name": "h264", "width": 1, "height": 1, "duration": "0.000000"})"), "",
       "video duration is missing or invalid"},
      {"no width", answer(R"({"codec_name": "h264", "height": 1, "duration": "1"})"), "",
       "video width is missing or invalid"},
      {"zero height", answer(R"({"codec_name": "h264", "width": 1, "height": 0, "duration": "1"})"),
       "", "video height is missing or invalid"},
      {"zero packets", answer(R"({"codec_name": "h264", "width": 1, "height": 1, "duration": "10",
                  "nb_read_packets": "0"})"),
       "", "video has no readable video packets"},
      {"packets with a space",
       answer(R"({"codec_name": "h264", "width": 1, "height": 1, "duration": "10",
                  "nb_read_packets": " 300"})"),
       "", "video has no readable video packets"},
      {"240.1 fps", answer(R"({"codec_name": "h264", "width": 1, "height": 1, "duration": "10",
                  "nb_read_packets": "2401"})"),
       "", "video frame rate 240.100 is outside 1-240 FPS"},
      {"exactly 240 fps",
       answer(R"({"codec_name": "h264", "width": 1, "height": 1, "duration": "10",
                  "nb_read_packets": "+2400"})"),
       "", ""},
      {"0.9 fps", answer(R"({"codec_name": "h264", "width": 1, "height": 1, "duration": "10",
                  "nb_read_packets": "9"})"),
       "", "video frame rate 0.900 is outside 1-240 FPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_ffprobe_video_metadata(c.out, c.err);
    if (c.expected.empty()) {
      EXPECT_TRUE(parsed) << parsed.error();
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.expected);
    }
  }
  EXPECT_EQ(parse_ffprobe_video_metadata(answer(R"({"codec_name": "h264", "width": 1, "height": 1,
      "duration": "N/A", "nb_read_packets": "125"})",
                                                R"({"duration": "12.5"})"),
                                         "")
                ->duration,
            12.5);
  for (const char* bad : {R"({"streams": [{"width": 1920.0}]})", R"({"format": null})",
                          R"({"streams": [], "streams": []})", R"({"streams": []} x)"}) {
    SCOPED_TRACE(bad);
    auto parsed = parse_ffprobe_video_metadata(bad, "");
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().starts_with("invalid ffprobe JSON: ")) << parsed.error();
  }
}

TEST(FfprobeNumber, OnlyFinitePositiveNumbers) {
  EXPECT_EQ(parse_ffprobe_number("12.5"), 12.5);
  EXPECT_EQ(parse_ffprobe_number("1e1"), 10.0);
  for (const char* bad : {"", "0", "-1", "inf", "nan", "N/A", " 1", "1 "})
    EXPECT_FALSE(parse_ffprobe_number(std::string(bad))) << bad;
  EXPECT_FALSE(parse_ffprobe_number(std::nullopt));
}

// GTK's start-up sets the user's locale; ffprobe still writes "2.000000".
TEST(FfprobeNumber, ReadTheSameUnderACommaDecimalLocale) {
  support::CommaDecimalLocale comma;
  ASSERT_TRUE(comma.installed());
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"2.000000", 2.0},
      {"12.5", 12.5},
      {"+3.25", 3.25},
      {".5", 0.5},
      {"5.", 5.0},
      {"1.5E1", 15.0},
      {"2,5", std::nullopt},
      {"2,000000", std::nullopt},
      {"+-1", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_ffprobe_number(std::string(text)), expected);
  }
  auto read = parse_ffprobe_video_metadata(
      R"({"streams":[{"codec_name":"h264","width":640,"height":480,"duration":"2.000000",)"
      R"("nb_read_packets":"1"}]})",
      "");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "video frame rate 0.500 is outside 1-240 FPS");
}

TEST_F(VideoProbe, ARealChunkPassesUnderACommaDecimalLocale) {
  const auto video = home() / "chunk.mp4";
  ASSERT_TRUE(make_video(video, {.seconds = 2, .fps = "30"}));
  support::CommaDecimalLocale comma;
  ASSERT_TRUE(comma.installed());
  auto probed = probe_video_metadata(system_ffprobe(), video);
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_NEAR(probed->duration, 2.0, 0.05);
}

types::LocalRecordingChunk traced_chunk(const std::string& trace) {
  types::LocalRecordingChunk chunk;
  chunk.id = 42;
  auto& m = chunk.coordinate_metadata;
  m.coordinate_space_origin_x = 0;
  m.coordinate_space_origin_y = 0;
  m.coordinate_space_width = 1280;
  m.coordinate_space_height = 720;
  m.video_width = 1280;
  m.video_height = 720;
  m.display_id = "1";
  m.display_scale_factor = 2.0;
  chunk.cursor_trace = trace;
  return chunk;
}

std::string trace_with(const std::string& video, const std::string& scale = "2.0",
                       const std::string& version = "2") {
  return R"({"v": )" + version + R"(, "z": 1, "space": {"origin": [0, 0], "size": [1280, 720],
            "video": )" +
         video + R"(, "display_id": "1", "scale_factor": )" + scale + "}}";
}

TEST(ProbedMetadata, CursorTraceSurvivesOnlyWhenItStillFits) {
  const VideoMetadataProbe probe{9.98, 2560, 1440};
  struct Case {
    const char* name;
    std::string trace;
    bool kept;
  };
  const Case cases[] = {
      {"same old size", trace_with("[1280, 720]"), true},
      {"other old size", trace_with("[1920, 1080]"), false},
      {"float version", trace_with("[1280, 720]", "2.0", "2.0"), false},
      {"scale null while metadata has one", trace_with("[1280, 720]", "null"), false},
      {"no scale_factor member",
       R"({"v": 2, "space": {"origin": [0, 0], "size": [1280, 720], "video": [1280, 720],
           "display_id": "1"}})",
       false},
      {"not json", "{", false},
      {"a fitting trace with a member nested 100,000 deep",
       R"({"deep": )" + std::string(100'000, '[') + std::string(100'000, ']') + "," +
           trace_with("[1280, 720]").substr(1),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunk = traced_chunk(c.trace);
    apply_probed_video_metadata(chunk, probe);
    EXPECT_EQ(chunk.coordinate_metadata.video_width, 2560);
    ASSERT_EQ(chunk.cursor_trace.has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(*chunk.cursor_trace,
                R"({"space":{"display_id":"1","origin":[0,0],"scale_factor":2.0,)"
                R"("size":[1280,720],"video":[2560,1440]},"v":2,"z":1})");
    }
  }
}

TEST(ProbedMetadata, TimingFromTheProbeOnlyWhenTheChunkLacksIt) {
  const VideoMetadataProbe probe{9.98, 640, 480};
  types::LocalRecordingChunk own;
  own.capture_start_relative_ms = 1500.0;
  own.duration = 10.0;
  own.time_start = 100.0;
  own.time_end = 111.0;
  apply_probed_video_metadata(own, probe);
  EXPECT_EQ(own.duration, 10.0);
  EXPECT_EQ(own.time_end, 111.0);

  types::LocalRecordingChunk lacking;
  lacking.time_start = 100.0;
  apply_probed_video_metadata(lacking, probe);
  EXPECT_EQ(lacking.duration, 9.98);
  EXPECT_DOUBLE_EQ(*lacking.time_end, 109.98);
  EXPECT_EQ(lacking.coordinate_metadata.video_height, 480);
}

}  // namespace
}  // namespace framewell::sync::media_state
