#include "commands/screenpipe.h"

#include <gtest/gtest.h>

#include "support/recording_event_sink.h"
#include "support/temp_home.h"

namespace framewell::commands::screenpipe {
namespace {

using framewell::screenpipe::HealthDetail;
using framewell::screenpipe::Status;

class ScreenpipeCommands : public support::TempHomeTest {
 protected:
  std::shared_ptr<support::RecordingEventSink> sink_ =
      std::make_shared<support::RecordingEventSink>();
  framewell::sync::AppHandle app_{sink_};
  std::shared_ptr<Manager> manager_ = Manager::with_runtime({}, false);
};

TEST_F(ScreenpipeCommands, StatusIsTheVariantOrTheErrorObject) {
  EXPECT_EQ(json::dump_compact(*screenpipe_status(*manager_)), R"("Stopped")");
  manager_->set_status(app_, Status::error("Recording start was cancelled"));
  EXPECT_EQ(json::dump_compact(*screenpipe_status(*manager_)),
            R"({"Error":"Recording start was cancelled"})");
  // Numbered on request: the first change stored since the supervisor was made.
  EXPECT_EQ(json::dump_compact(*screenpipe_status(*manager_, true)),
            R"({"sequence":1,"status":{"Error":"Recording start was cancelled"}})");
}

TEST_F(ScreenpipeCommands, HealthWhileStoppedIsTheStoredDetailWithoutARequest) {
  EXPECT_EQ(*screenpipe_health_detail(*manager_, app_), json::OrderedJson(nullptr));
  HealthDetail stored;
  stored.status = "kept";
  manager_->last_health_detail.set(stored);
  EXPECT_EQ((*screenpipe_health_detail(*manager_, app_))["status"], "kept");
  EXPECT_EQ(sink_->events().size(), 0u);
}

TEST_F(ScreenpipeCommands, ConfigCarriesTheSavedRate) {
  EXPECT_EQ(json::dump_compact(*get_screenpipe_config(*manager_)),
            R"({"port":3030,"retention_days":0,"hd_capture_fps":30,)"
            R"("video_quality":"balanced","capture_keystrokes":true})");
}

}  // namespace
}  // namespace framewell::commands::screenpipe
