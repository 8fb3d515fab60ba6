// The recovery's pacing and its give-way, a stop that fails and the start after it, and how
// the health loop reads HD capture codes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "screenpipe/manager.h"
#include "screenpipe/process/process.h"
#include "support/captured_logs.h"
#include "support/fake_engine_process.h"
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

TEST(Recovery, AStopCancelsAWaitingRecoveryLongBeforeItsBackOffEnds) {
  support::CapturedLogs logs;
  auto sink = std::make_shared<support::RecordingEventSink>();
  AppHandle app{sink};
  auto manager = Manager::with_runtime({}, false);
  manager->recording_session_id.set("2f1c1b4e-3a55-4d3c-9e2b-6c1f0e9d8a7b");
  manager->desired_running.store(true);
  manager->restart_attempt.store(6);  // a 16 s back-off

  // The stop comes once the recovery has announced its back-off and waits it out.
  std::chrono::steady_clock::time_point cleared;
  std::jthread stopper([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (logs.all_text().find("retrying in 16s") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(5));
    cleared = std::chrono::steady_clock::now();
    manager->desired_running.store(false);
  });
  auto launch_guard = process::acquire_launch_guard();
  manager->restart_process(app, "2f1c1b4e-3a55-4d3c-9e2b-6c1f0e9d8a7b", "engine gone",
                           launch_guard);
  const auto returned = std::chrono::steady_clock::now();
  stopper.join();
  // Far short of the 16 s it would otherwise sleep.
  EXPECT_LT(returned - cleared, std::chrono::seconds(8));
  EXPECT_EQ(manager->restart_attempt.load(), 7u);
  EXPECT_NE(logs.all_text().find("Screenpipe recovery: retrying in 16s with the existing "
                                 "recording session 2f1c1b4e-3a55-4d3c-9e2b-6c1f0e9d8a7b: engine "
                                 "gone"),
            std::string::npos);
  EXPECT_EQ(manager->get_status(), Status::starting()) << "the stop sets the rest";
}

TEST(Recovery, NothingHappensWhenCaptureIsNotWantedOrTheSessionChanged) {
  auto sink = std::make_shared<support::RecordingEventSink>();
  AppHandle app{sink};
  auto manager = Manager::with_runtime({}, false);
  manager->recording_session_id.set("2f1c1b4e-3a55-4d3c-9e2b-6c1f0e9d8a7b");
  auto launch_guard = process::acquire_launch_guard();
  manager->restart_process(app, "2f1c1b4e-3a55-4d3c-9e2b-6c1f0e9d8a7b", "not wanted", launch_guard);
  manager->desired_running.store(true);
  manager->restart_process(app, "7d5e0f0a-1111-4c3c-9e2b-6c1f0e9d8a7b", "another session",
                           launch_guard);
  launch_guard.release();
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

// A child the supervisor holds as its engine: a sleeper, its output pipes closed.
EngineChild sleeping_child() {
  ChildPipes pipes;
  auto child = EngineChild::spawn("/bin/sleep", {"30"}, {}, pipes);
  EXPECT_TRUE(child) << child.error();
  ::close(pipes.stdout_fd);
  ::close(pipes.stderr_fd);
  return std::move(*child);
}

bool process_alive(std::uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  return condition();
}

TEST(Recovery, GivesUpAfterThreeFailedKills) {
  auto sink = std::make_shared<support::RecordingEventSink>();
  AppHandle app{sink};
  auto manager = Manager::with_runtime({}, false);
  manager->recording_session_id.set("2f1c1b4e-3a55-4d3c-9e2b-6c1f0e9d8a7b");
  manager->desired_running.store(true);
  EngineChild child = sleeping_child();
  const std::uint32_t pid = *child.id();
  manager->child.with([&](std::optional<EngineChild>& held) { held = std::move(child); });
  // Reaped behind the supervisor's back: every kill of it now fails.
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);

  std::jthread recovery([&] { manager->restart_unhealthy_process(app, "health gone"); });
  const bool gave_up =
      eventually([&] { return manager->get_status().kind == Status::Kind::Error; });
  const bool still_wanted = manager->desired_running.load();
  manager->desired_running.store(false);  // ends a recovery that would go on for ever
  recovery.join();
  ASSERT_TRUE(gave_up) << debug_form(manager->get_status());
  EXPECT_FALSE(still_wanted);
  const std::string message = manager->get_status().message;
  EXPECT_TRUE(message.starts_with(
      "Screenpipe recovery failed after 3 termination attempts: Failed to kill Screenpipe child: "))
      << message;
  EXPECT_EQ(manager->restart_attempt.load(), 3u);
}

// A stop that could not finish leaves its session behind; the next start finishes it first,
// and strictly: an engine that cannot confirm the end of its recording is not killed.
TEST(StartAfterAFailedStop, FinishesTheLeftoverSessionStrictlyFirst) {
  struct Case {
    const char* name;
    bool engine_left;
    std::string error;
  };
  const Case cases[] = {
      {"nothing left running", false,
       "Bundled Screenpipe binary is missing. Reinstall the app or restore the complete "
       "development runtime."},
      {"an engine left that cannot confirm", true,
       "Recording could not be finalized. Update cancelled: "},
  };
  constexpr const char* kLeftover = "7d5e0f0a-1111-4c3c-9e2b-6c1f0e9d8a7b";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> ended;
    SupervisorServices services;
    services.config.port = support::unused_loopback_port();
    services.measure_recordings = []() -> Result<std::uint64_t> { return 0; };
    services.measure_free_space = [] { return std::optional<std::uint64_t>{100 * GIB}; };
    services.end_session = [&](std::string_view session, std::optional<double>,
                               bool finalized) -> Result<void> {
      std::lock_guard lock(mutex);
      ended.emplace_back(std::string(session), finalized);
      return {};
    };
    auto sink = std::make_shared<support::RecordingEventSink>();
    AppHandle app{sink};
    auto manager = Manager::with_runtime({}, false, std::move(services));
    manager->recording_session_id.set(kLeftover);
    std::optional<std::uint32_t> pid;
    if (c.engine_left) {
      EngineChild child = sleeping_child();
      pid = child.id();
      manager->child.with([&](std::optional<EngineChild>& held) { held = std::move(child); });
      manager->set_status(app, Status::error("Could not stop"));
    }

    auto started = manager->start(app, std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with(c.error)) << started.error();
    std::lock_guard lock(mutex);
    if (c.engine_left) {
      EXPECT_TRUE(process_alive(*pid)) << "an unconfirmed recording is not killed";
      EXPECT_EQ(manager->current_recording_session_id(), kLeftover);
      EXPECT_TRUE(ended.empty());
      (void)manager->kill_child_process();
    } else {
      ASSERT_FALSE(ended.empty());
      EXPECT_EQ(ended.front(), (std::pair<std::string, bool>{kLeftover, false}));
    }
  }
}

// A stop that fails is over: it never leaves Stopping behind, where the page waits for the
// stop to end and asks for no other. An engine still held reads Running (the caller has the
// failure and asks again at the next reason to stop); a strict stop reads Error. Either way
// the session stays open for the next start to finish.
TEST(FailedStop, EndsInAStatusThePageActsOn) {
  struct Case {
    const char* name;
    bool strict;
    bool engine_left;
    const char* error;
    Status::Kind status;
  };
  const Case cases[] = {
      {"an engine that cannot be killed", false, true,
       "Failed to kill Screenpipe child: ", Status::Kind::Running},
      {"a strict stop that cannot confirm the end of the recording", true, false,
       "Recording could not be finalized. Update cancelled: ", Status::Kind::Error},
  };
  constexpr const char* kSession = "2f1c1b4e-3a55-4d3c-9e2b-6c1f0e9d8a7b";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorServices services;
    services.config.port = support::unused_loopback_port();
    bool session_ended = false;
    services.end_session = [&](std::string_view, std::optional<double>, bool) -> Result<void> {
      session_ended = true;
      return {};
    };
    auto sink = std::make_shared<support::RecordingEventSink>();
    AppHandle app{sink};
    auto manager = Manager::with_runtime({}, false, std::move(services));
    manager->recording_session_id.set(kSession);
    manager->set_status(app, Status::running());
    manager->desired_running.store(true);
    if (c.engine_left) {
      EngineChild child = sleeping_child();
      const std::uint32_t pid = *child.id();
      manager->child.with([&](std::optional<EngineChild>& held) { held = std::move(child); });
      // Reaped behind the supervisor's back: its kill fails.
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    }

    auto stopped = [&] {
      if (!c.strict) return manager->stop(app);
      auto guard = process::acquire_launch_guard();
      return manager->stop_locked(app, true);
    }();
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().starts_with(c.error)) << stopped.error();
    const Status expected =
        c.status == Status::Kind::Running ? Status::running() : Status::error(stopped.error());
    EXPECT_EQ(manager->get_status(), expected) << debug_form(manager->get_status());
    std::vector<support::RecordedEvent> events;
    for (auto& event : sink->events()) {
      if (event.name == STATUS_EVENT) events.push_back(std::move(event));
    }
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].payload, json::Json("Stopping"));
    EXPECT_EQ(events.back().payload, to_json_value(expected));
    EXPECT_EQ(manager->current_recording_session_id(), kSession);
    EXPECT_FALSE(session_ended);
  }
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
  auto blank = Manager::terminal_video_failure(with_hd("permission_denied", "   "));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status_message, denied);
  EXPECT_EQ(blank->title, "Velto Workspace needs Screen Recording access");
  auto with_error = Manager::terminal_video_failure(with_hd("permission_denied", " x "));
  EXPECT_EQ(with_error->status_message, denied + " x");
  auto journal = Manager::terminal_video_failure(with_hd("journal_unavailable", {}));
  EXPECT_EQ(journal->body,
            "Recording storage is unavailable. Open Velto Workspace before continuing your shift.");
  auto encoder = Manager::terminal_video_failure(with_hd("hardware_encoding_failed", {}));
  EXPECT_EQ(encoder->status_message,
            "Hardware video encoding failed. Recording stopped because software encoding is "
            "disabled.");
  EXPECT_FALSE(Manager::terminal_video_failure(with_hd("integrity_failed", {})));
  EXPECT_FALSE(Manager::terminal_video_failure(HealthDetail{}));

  EXPECT_EQ(Manager::recoverable_video_failure(with_hd("integrity_failed", {})),
            "Screenpipe reported an HD capture integrity failure");
  EXPECT_EQ(Manager::recoverable_video_failure(with_hd("integrity_failed", "")), "");
  EXPECT_EQ(Manager::recoverable_video_failure(with_hd("integrity_failed", " a ")), " a ");
  EXPECT_FALSE(Manager::recoverable_video_failure(with_hd("recording", {})));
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
