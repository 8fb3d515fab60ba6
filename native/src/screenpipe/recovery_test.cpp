// The recovery's pacing and its give-way, and how the health loop reads HD capture codes.
#include <gtest/gtest.h>

#include <thread>

#include "screenpipe/manager.h"
#include "support/captured_logs.h"
#include "support/recording_event_sink.h"

namespace framewell::screenpipe {
namespace {

using std::chrono::milliseconds;

TEST(RecoveryBackoff, DoublesFromAQuarterSecondUpToThirtySeconds) {
  const std::pair<std::uint32_t, const char*> table[] = {
      {0, "250ms"}, {1, "500ms"},           {2, "1s"}, {3, "2s"}, {4, "4s"}, {5, "8s"}, {6, "16s"},
      {7, "30s"},   {4'000'000'000, "30s"},
  };
  for (const auto& [attempt, text] : table) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(describe_backoff(recovery_backoff(attempt)), text);
  }
}

TEST(Recovery, AStopCancelsAWaitingRecoveryWithinATenthOfASecond) {
  support::CapturedLogs logs;
  auto sink = std::make_shared<support::RecordingEventSink>();
  AppHandle app{sink};
  auto manager = RuvuzepipeManager::with_runtime({}, false);
  manager->recording_session_id.set("2f1c1b4e-3a55-4d3c-9e2b-6c1f0e9d8a7b");
  manager->desired_running.store(true);
  manager->restart_attempt.store(6);  // a 16 s back-off

  std::chrono::steady_clock::time_point cleared;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(300));
    cleared = std::chrono::steady_clock::now();
    manager->desired_running.store(false);
  });
  manager->restart_process(app, "2f1c1b4e-3a55-4d3c-9e2b-6c1f0e9d8a7b", "engine gone");
  const auto returned = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_LT(returned - cleared, milliseconds(150));
  EXPECT_EQ(manager->restart_attempt.load(), 7u);
  EXPECT_NE(logs.all_text().find("Ruvuzepipe recovery: retrying in 16s with the existing "
                                 "recording session 2f1c1b4e-3a55-4d3c-9e2b-6c1f0e9d8a7b: engine "
                                 "gone"),
            std::string::npos);
  EXPECT_EQ(manager->get_status(), RuvuzepipeStatus::starting()) << "the stop sets the rest";
}

TEST(Recovery, NothingHappensWhenCaptureIsNotWantedOrTheSessionChanged) {
  auto sink = std::make_shared<support::RecordingEventSink>();
  AppHandle app{sink};
  auto manager = RuvuzepipeManager::with_runtime({}, false);
  manager->recording_session_id.set("2f1c1b4e-3a55-4d3c-9e2b-6c1f0e9d8a7b");
  manager->restart_process(app, "2f1c1b4e-3a55-4d3c-9e2b-6c1f0e9d8a7b", "not wanted");
  manager->desired_running.store(true);
  manager->restart_process(app, "7d5e0f0a-1111-4c3c-9e2b-6c1f0e9d8a7b", "another session");
  manager->restart_unhealthy_process(app, "no child");
  EXPECT_EQ(manager->restart_attempt.load(), 0u);
  EXPECT_TRUE(sink->events().empty());
  auto guard = manager->acquire_restart_guard();
  ASSERT_TRUE(guard) << "an exited engine of a wanted session is recovered";
  EXPECT_EQ(guard->second, "2f1c1b4e-3a55-4d3c-9e2b-6c1f0e9d8a7b");
  guard.reset();
  manager->desired_running.store(false);
  EXPECT_FALSE(manager->acquire_restart_guard());
  manager->clear_recording_session();
  manager->desired_running.store(true);
  EXPECT_FALSE(manager->acquire_restart_guard()) << "no session, nothing to recover";
}

HealthDetail with_hd(std::string status, std::optional<std::string> last_error) {
  HealthDetail detail;
  HdCaptureHealthDetail hd;
  hd.status = std::move(status);
  hd.last_error = std::move(last_error);
  detail.hd_capture = hd;
  return detail;
}

TEST(VideoFailureCodes, TerminalAndRecoverable) {
  const std::string denied(PERMISSION_MISSING_MESSAGE);
  auto blank = RuvuzepipeManager::terminal_video_failure(with_hd("permission_denied", "   "));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status_message, denied);
  EXPECT_EQ(blank->title, "Velto Workspace needs Ruvuze Recording access");
  auto with_error = RuvuzepipeManager::terminal_video_failure(with_hd("permission_denied", " x "));
  EXPECT_EQ(with_error->status_message, denied + " x");
  auto journal = RuvuzepipeManager::terminal_video_failure(with_hd("journal_unavailable", {}));
  EXPECT_EQ(journal->body,
            "Recording storage is unavailable. Open Velto Workspace before continuing your shift.");
  auto encoder = RuvuzepipeManager::terminal_video_failure(with_hd("hardware_encoding_failed", {}));
  EXPECT_EQ(encoder->status_message,
            "Hardware video encoding failed. Recording stopped because software encoding is "
            "disabled.");
  EXPECT_FALSE(RuvuzepipeManager::terminal_video_failure(with_hd("integrity_failed", {})));
  EXPECT_FALSE(RuvuzepipeManager::terminal_video_failure(HealthDetail{}));

  EXPECT_EQ(RuvuzepipeManager::recoverable_video_failure(with_hd("integrity_failed", {})),
            "Ruvuzepipe reported an HD capture integrity failure");
  EXPECT_EQ(RuvuzepipeManager::recoverable_video_failure(with_hd("integrity_failed", "")), "");
  EXPECT_EQ(RuvuzepipeManager::recoverable_video_failure(with_hd("integrity_failed", " a ")),
            " a ");
  EXPECT_FALSE(RuvuzepipeManager::recoverable_video_failure(with_hd("recording", {})));
}

TEST(HdControlFailureText, CertainAndUncertain) {
  HdControlFailure certain;
  certain.message = "HD capture did not become active after start";
  EXPECT_EQ(certain.text(), "HD capture did not become active after start");
  HdControlFailure uncertain{false, "", 3, "starting HD capture", "boom"};
  EXPECT_EQ(uncertain.text(),
            "HD capture control remained uncertain after 3 attempts while starting HD capture: "
            "boom");
}

}  // namespace
}  // namespace framewell::screenpipe
