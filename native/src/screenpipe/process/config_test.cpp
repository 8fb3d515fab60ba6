#include "screenpipe/process/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "screenpipe/manager.h"
#include "screenpipe/process/cli.h"
#include "support/temp_home.h"

namespace framewell::screenpipe {
namespace {

using Args = std::vector<std::string>;

const Args kRecordingArgs = {"--port",
                             "3030",
                             "--disable-mdns",
                             "--disable-ui-context",
                             "--retention-days",
                             "0",
                             "--disable-audio",
                             "--audio-transcription-engine",
                             "disabled",
                             "--hd-fps",
                             "30",
                             "--disable-timeline",
                             "--video-quality",
                             "balanced",
                             "--disable-pipes",
                             "--disable-snapshot-compaction",
                             "--disable-meeting-detector",
                             "--disable-telemetry",
                             "--fail-on-missing-permissions",
                             "--disable-screenshots",
                             "--capture-keystrokes"};

class SavedCaptureFps : public support::TempHomeTest {
 protected:
  void write_settings(const std::string& text) {
    const auto folder = config_dir() / "velto-framewell";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "settings.json") << text;
  }
};

TEST_F(SavedCaptureFps, OnlyTheRatesThePageOffersAreKept) {
  struct Case {
    const char* settings;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {R"({"hdCaptureFps":5})", 5},
      {R"({"hdCaptureFps":10})", 10},
      {R"({"hdCaptureFps":15})", 15},
      {R"({"hdCaptureFps":20})", 20},
      {R"({"hdCaptureFps":30})", 30},
      {R"({"hdCaptureFps":25})", 30},
      {R"({"hdCaptureFps":0})", 30},
      {R"({"hdCaptureFps":-5})", 30},
      {R"({"hdCaptureFps":15.5})", 30},
      {R"({"hdCaptureFps":15.0})", 30},
      {R"({"hdCaptureFps":"15"})", 30},
      {R"({"hdCaptureFps":null})", 30},
      {R"({"hdCaptureFps":true})", 30},
      {R"({"hdCaptureFps":60})", 30},
      {R"({"other":15})", 30},
      {"{not json", 30},
      {"[15]", 30},
  };
  auto manager = Manager::with_runtime({}, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    write_settings(c.settings);
    EXPECT_EQ(manager->saved_capture_fps(), c.expected);
    EXPECT_EQ(manager->get_config().hd_capture_fps, c.expected);
  }
}

TEST_F(SavedCaptureFps, NoSettingsFileGivesTheDefaultsAndANewChoiceShowsAtOnce) {
  auto manager = Manager::with_runtime({}, false);
  EXPECT_EQ(json::dump_compact(to_json_value(manager->get_config())),
            R"({"port":3030,"retention_days":0,"hd_capture_fps":30,)"
            R"("video_quality":"balanced","capture_keystrokes":true})");
  write_settings(R"({"hdCaptureFps":15})");
  auto config = manager->get_config();
  EXPECT_EQ(config.hd_capture_fps, 15u);
  auto args = config.to_recording_cli_args();
  ASSERT_TRUE(args);
  EXPECT_EQ((*args)[10], "15");
}

TEST(EngineCommandLine, RecordingListIsTheFixedOne) {
  auto args = Config{}.to_recording_cli_args();
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args, kRecordingArgs);

  Config no_keys;
  no_keys.capture_keystrokes = false;
  auto without = no_keys.to_recording_cli_args();
  ASSERT_TRUE(without);
  ASSERT_EQ(without->size(), 20u);
  EXPECT_EQ(without->back(), "--disable-screenshots");

  auto base = Config{}.to_cli_args();
  ASSERT_TRUE(base);
  EXPECT_EQ(base->size(), 19u);
  EXPECT_EQ((*base)[11], "--disable-still-frame-capture");
}

TEST(EngineCommandLine, PortAndRateAreChecked) {
  struct Case {
    std::uint16_t port;
    std::uint64_t fps;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {1023, 30, "port 1023 is out of range (must be 1024..=65535)"},
      {1024, 30, nullptr},
      {65535, 30, nullptr},
      {3030, 0, "hd_capture_fps must be between 1 and 30"},
      {3030, 31, "hd_capture_fps must be between 1 and 30"},
      {3030, 1, nullptr},
      {3030, 30, nullptr},
      {80, 0, "port 80 is out of range (must be 1024..=65535)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.port << " " << c.fps);
    Config config;
    config.port = c.port;
    config.hd_capture_fps = c.fps;
    for (const auto& args : {config.to_cli_args(), config.to_recording_cli_args()}) {
      if (c.error == nullptr) {
        EXPECT_TRUE(args);
      } else {
        ASSERT_FALSE(args);
        EXPECT_EQ(args.error(), c.error);
      }
    }
  }
}

TEST(EngineCommandLine, LaunchArgsPutRecordFirst) {
  EXPECT_EQ(cli::launch_args({}), Args{"record"});
  EXPECT_EQ(cli::launch_args({"--port", "3030"}), (Args{"record", "--port", "3030"}));
}

}  // namespace
}  // namespace framewell::screenpipe
