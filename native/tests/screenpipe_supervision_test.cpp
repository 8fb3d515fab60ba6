// The supervisor running the stand-in engine as its real child: start with the engine's
// command line, environment and pid file; recovery after a crash within the same session;
// the permission exit; HD capture keep-alive; stop; update preparation; orphan clean-up.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/time/clock.h"
#include "commands/screenpipe.h"
#include "screenpipe/manager.h"
#include "screenpipe/process/process.h"
#include "support/captured_logs.h"
#include "support/fake_clock.h"
#include "support/fake_engine_process.h"
#include "support/recording_event_sink.h"
#include "support/recording_notifier.h"
#include "support/temp_home.h"
#include "support/test_engine_services.h"
#include "support/unreadable_state_file.h"
#include "sync/engine/mod.h"
#include "sync/session/health.h"
#include "sync/session/writers.h"

namespace framewell {
namespace {

using screenpipe::DependencyStatus;
using screenpipe::Manager;
using screenpipe::Status;
using std::chrono::milliseconds;
using std::chrono::seconds;

bool eventually(const std::function<bool()>& condition, milliseconds timeout = seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(25));
  }
  return condition();
}

bool process_alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

class Supervision : public support::TempHomeTest {
 protected:
  Supervision() {
    ::setenv("FAKE_ENGINE_SCRIPT", (engine_.work_dir() / "script.json").c_str(), 1);
    ::setenv("FAKE_ENGINE_STATE_DIR", (engine_.work_dir() / "state").c_str(), 1);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    const auto root = support::fake_engine_runtime_dir();
    screenpipe::SupervisorServices services;
    services.config.port = support::unused_loopback_port();
    // The storage guard would refuse to record on a nearly full test machine; these tests
    // are about the engine, so the capture volume always has room.
    services.measure_free_space = [] {
      return std::optional<std::uint64_t>{100 * screenpipe::GIB};
    };
    manager_ = Manager::with_runtime({root, root / "screenpipe", root / "ffmpeg", root / "ffprobe"},
                                     false, std::move(services));
    auth_.set("access-token-1", "user-1");
  }
  ~Supervision() override {
    manager_->desired_running.store(false);
    (void)manager_->kill_child_process();
    manager_.reset();
    ::unsetenv("FAKE_ENGINE_SCRIPT");
    ::unsetenv("FAKE_ENGINE_STATE_DIR");
  }

  Result<json::Json> start() {
    return commands::screenpipe::screenpipe_start(
        *manager_, app_, DependencyStatus{DependencyStatus::Kind::Ready, {}}, auth_);
  }
  bool running() {
    return eventually([&] { return manager_->get_status() == Status::running(); });
  }
  std::vector<nlohmann::json> launches() const { return engine_.records("launches.jsonl"); }
  std::vector<nlohmann::json> requests_to(const std::string& path) const {
    std::vector<nlohmann::json> found;
    for (auto& request : engine_.records("requests.jsonl")) {
      if (request["path"] == path) found.push_back(request);
    }
    return found;
  }
  std::filesystem::path pid_file() const {
    return config_dir() / "velto-framewell" / "screenpipe.pid";
  }
  pid_t child_pid() const { return static_cast<pid_t>(manager_->child_pid.get().value_or(0)); }

  support::FakeEngineProcess engine_{home() / "engine"};
  std::shared_ptr<support::RecordingEventSink> sink_ =
      std::make_shared<support::RecordingEventSink>();
  sync::AppHandle app_{sink_};
  sync::auth::SyncAuthState auth_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(Supervision, StartRecordsStopsWithTheEnginesCooperation) {
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(start());
  const pid_t pid = child_pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(read_text(pid_file()), std::to_string(pid));

  ASSERT_TRUE(eventually([&] { return launches().size() == 1; }));
  const auto launch = launches().at(0);
  EXPECT_EQ(launch["pid"], pid);
  const auto session = manager_->current_recording_session_id();
  ASSERT_TRUE(session);
  std::vector<std::string> argv = launch["argv"];
  ASSERT_EQ(argv.size(), 1u + 1u + 21u + 8u);
  EXPECT_EQ(argv[1], "record");
  const std::vector<std::string> recording(argv.begin() + 2, argv.begin() + 23);
  EXPECT_EQ(recording, *manager_->get_config().to_recording_cli_args());
  EXPECT_EQ(recording[10], "30") << "--hd-fps with nothing saved";
  EXPECT_EQ(argv[23], "--recording-session-id");
  EXPECT_EQ(argv[24], *session);
  EXPECT_EQ(argv[25], "--recording-session-started-at-ms");
  EXPECT_EQ(argv[27], "--recording-session-elapsed-ms");
  // A session begun by this start: no older than the time since the test asked for it.
  EXPECT_LE(
      std::stoll(argv[28]),
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - asked).count());
  EXPECT_EQ(argv[29], "--recording-session-start-continuous-ns");
  const std::string key = launch["api_key"];
  EXPECT_EQ(key, manager_->local_api_key());
  EXPECT_EQ(key.size(), 42u);
  EXPECT_TRUE(key.starts_with("velto-"));
  EXPECT_TRUE(launch["path"].get<std::string>().starts_with(
      support::fake_engine_runtime_dir().string() + ":"));
  EXPECT_TRUE(sync::session_health::read(*session)) << "the session was recorded for user-1";

  ASSERT_TRUE(running());
  const auto statuses = [&] {
    std::vector<json::Json> seen;
    for (const auto& event : sink_->events()) {
      if (event.name == "screenpipe-status") seen.push_back(event.payload);
    }
    return seen;
  }();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], json::Json("Starting"));
  EXPECT_EQ(statuses[1], json::Json("Running"));

  // HD capture was off, so the keep-alive started it with the exact body.
  ASSERT_TRUE(eventually([&] { return !requests_to("/capture/hd/start").empty(); }));
  const auto hd_start = requests_to("/capture/hd/start").at(0);
  EXPECT_EQ(hd_start["body"],
            R"({"allowSoftwareEncoder":false,"boundTo":"timer","durationSecs":7200})");
  EXPECT_EQ(hd_start["authorised"], true);
  ASSERT_TRUE(eventually([&] { return manager_->hd_capture_started.load(); }));

  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_TRUE(commands::screenpipe::screenpipe_stop(*manager_, app_));
  EXPECT_GE(std::chrono::steady_clock::now() - stopping, seconds(2))
      << "the engine finishes its last chunk after HD capture stops, before it is killed";
  const auto hd_stop = requests_to("/capture/hd/stop");
  ASSERT_EQ(hd_stop.size(), 1u);
  EXPECT_EQ(hd_stop[0]["body"], "{}");
  EXPECT_EQ(hd_stop[0]["authorised"], true);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
  EXPECT_EQ(manager_->get_status(), Status::stopped());
  EXPECT_FALSE(manager_->current_recording_session_id());
  auto ended = sync::session_health::read(*session);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->manifest.ended_at);
  EXPECT_TRUE(ended->manifest.finalized);
}

TEST_F(Supervision, AKilledEngineComesBackInTheSameSession) {
  support::CapturedLogs logs;
  ASSERT_TRUE(start());
  ASSERT_TRUE(running());
  // Killed once the health check's first round (which starts HD capture) is over, so it is
  // the exit monitor that finds the engine gone: a round still talking to the engine would
  // restart it without the exit record checked below.
  ASSERT_TRUE(eventually([&] { return manager_->hd_capture_started.load(); }));
  const pid_t first = child_pid();
  const auto session = *manager_->current_recording_session_id();
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  ASSERT_TRUE(eventually([&] {
    return launches().size() == 2 && child_pid() != 0 && child_pid() != first;
  })) << logs.all_text();
  const auto relaunch = launches().at(1);
  std::vector<std::string> argv = relaunch["argv"];
  EXPECT_EQ(argv[24], session);
  EXPECT_EQ(argv[26], launches().at(0)["argv"][26]) << "same session start";
  EXPECT_EQ(manager_->current_recording_session_id(), session);
  EXPECT_TRUE(eventually([&] { return read_text(pid_file()) == std::to_string(child_pid()); }));
  const auto text = logs.all_text();
  EXPECT_NE(text.find("Screenpipe process exit: "), std::string::npos);
  EXPECT_NE(text.find("\"status\":\"signal: 9 (SIGKILL)\""), std::string::npos) << text;
  // The exit monitor or the health check's keep-alive may notice first; either way the
  // recovery keeps the session.
  EXPECT_NE(text.find("Screenpipe recovery: retrying in 250ms with the existing recording "
                      "session " +
                      session + ": "),
            std::string::npos)
      << text;
  ASSERT_TRUE(running());
}

// What a stop that could not kill the engine leaves behind: capture no longer wanted, the
// health check cancelled, the engine reported running. Its exit then ends that stop (not a
// crash to recover from), and the next start records again.
TEST_F(Supervision, AnEngineLeftByAFailedStopEndsStoppedWhenItExits) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(running());
  const pid_t pid = child_pid();
  manager_->desired_running.store(false);
  manager_->health_check_task.with([](auto& task) { task.reset(); });
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  EXPECT_TRUE(eventually([&] { return manager_->get_status() == Status::stopped(); }))
      << screenpipe::debug_form(manager_->get_status());
  EXPECT_EQ(launches().size(), 1u) << "nothing relaunched";
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
  ASSERT_TRUE(start());
  EXPECT_TRUE(running());
  EXPECT_EQ(launches().size(), 2u);
}

TEST_F(Supervision, ExitCode77IsAPermissionErrorWithoutRelaunch) {
  engine_.script({{"exit_code", 77}});
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return manager_->get_status().kind == Status::Kind::Error; }));
  EXPECT_EQ(manager_->get_status(),
            Status::error(std::string(screenpipe::PERMISSION_MISSING_MESSAGE)));
  EXPECT_FALSE(manager_->desired_running.load());
  EXPECT_FALSE(manager_->current_recording_session_id());
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(launches().size(), 1u);
}

TEST_F(Supervision, KeepAliveExtendsWhenLittleTimeRemainsAndHonoursUserStopped) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(running());
  ASSERT_TRUE(eventually([&] { return manager_->hd_capture_started.load(); }));
  engine_.script({{"hd_remaining_secs", 601}});
  // Each round of the health check reads the HD state and extends it, when it does, before
  // the next round begins. The second read after this point is the first certain to see
  // 601 s; once a third has come, that round's decision is complete.
  const auto reads_before = requests_to("/capture/hd").size();
  ASSERT_TRUE(eventually([&] { return requests_to("/capture/hd").size() >= reads_before + 3; },
                         seconds(60)));
  EXPECT_TRUE(requests_to("/capture/hd/extend").empty()) << "601 s left is enough";
  engine_.script({{"hd_remaining_secs", 600}});
  ASSERT_TRUE(eventually([&] { return !requests_to("/capture/hd/extend").empty(); }));
  EXPECT_EQ(requests_to("/capture/hd/extend").at(0)["body"], R"({"additionalSecs":7200})");

  engine_.script({{"hd_status", "user_stopped"}});
  ASSERT_TRUE(eventually([&] {
    return manager_->get_status() == Status::stopped() && !manager_->current_recording_session_id();
  }));
  EXPECT_FALSE(manager_->desired_running.load());
  EXPECT_EQ(requests_to("/capture/hd/stop").size(), 1u);
}

TEST_F(Supervision, AnUpdateWaitsWhileRecordingIsStillActive) {
  support::TestEngineParts parts;
  auto sync =
      sync::SyncManager::with_runtime(sync::types::PersistedSyncState{}, {}, parts.services());
  ASSERT_TRUE(start());
  ASSERT_TRUE(running());
  ASSERT_TRUE(eventually([&] { return manager_->hd_capture_started.load(); }));
  const pid_t pid = child_pid();
  engine_.script({{"hd_stop_ignored", true}});

  auto refused = commands::screenpipe::prepare_app_update(*manager_, app_, *sync);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Recording is still active. Update cancelled.");
  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(child_pid(), pid);
  EXPECT_FALSE(manager_->update_in_progress.load());
  EXPECT_EQ(manager_->get_status(), Status::error(refused.error()));

  // With the engine cooperating the update may go ahead, and no start gets through.
  engine_.script(nlohmann::json::object());
  ASSERT_TRUE(commands::screenpipe::prepare_app_update(*manager_, app_, *sync));
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(manager_->get_status(), Status::stopped());
  auto blocked = start();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "An app update is being installed. Try again when it finishes.");
  ASSERT_TRUE(commands::screenpipe::cancel_app_update(*manager_, *sync));
  EXPECT_FALSE(manager_->update_in_progress.load());
}

TEST_F(Supervision, StartRefusalsBeforeTheLaunchLock) {
  const std::pair<DependencyStatus, std::string> cases[] = {
      {{DependencyStatus::Kind::Checking, {}}, "Recorder dependencies are still being checked."},
      {{DependencyStatus::Kind::Error, "ffprobe missing"},
       "Recorder dependencies are unavailable. Reinstall the app: ffprobe missing"},
  };
  for (const auto& [status, text] : cases) {
    auto refused = commands::screenpipe::screenpipe_start(*manager_, app_, status, auth_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), text);
  }
  EXPECT_TRUE(launches().empty());
}

TEST_F(Supervision, EngineOutputReachesTheLogLineByLine) {
  support::CapturedLogs logs;
  engine_.script({{"stdout_lines", {"first line", ""}}, {"crlf", true}});
  ASSERT_TRUE(start());
  // Both lines, each a record of its own and in order; the empty one keeps its bracket and
  // blank. Other records may come between them.
  ASSERT_TRUE(eventually([&] {
    const std::string text = logs.all_text();
    const auto first = text.find("screenpipe_sidecar [stdout] first line\n");
    return first != std::string::npos &&
           text.find("screenpipe_sidecar [stdout] \n", first) != std::string::npos;
  })) << logs.all_text();
  ASSERT_TRUE(commands::screenpipe::screenpipe_stop(*manager_, app_));

  engine_.script({{"stdout_lines", {"broken"}}, {"invalid_utf8", true}});
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] {
    return logs.all_text().find(
               "Screenpipe stdout log capture failed: stream did not contain "
               "valid UTF-8") != std::string::npos;
  }));
  // The capture reads on: this launch's next line arrives too, undecodable bytes replaced,
  // and the engine keeps its pipe.
  ASSERT_TRUE(eventually([&] {
    const std::string text = logs.all_text();
    const std::string line = "[stdout] Local API listening on 127.0.0.1:";
    const auto first = text.find(line);
    return first != std::string::npos && text.find(line, first + 1) != std::string::npos &&
           text.find("\xEF\xBF\xBD") != std::string::npos;
  })) << logs.all_text();
  EXPECT_TRUE(running()) << "the engine is not affected";
}

TEST_F(Supervision, AnOccupiedPortRefusesTheLaunch) {
  httplib::Server squatter;
  squatter.Get("/health", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("{}", "application/json");
  });
  ASSERT_TRUE(squatter.bind_to_port("127.0.0.1", manager_->get_config().port));
  std::thread listening([&] { squatter.listen_after_bind(); });

  const auto started = std::chrono::steady_clock::now();
  auto refused = start();
  const auto waited = std::chrono::steady_clock::now() - started;
  squatter.stop();
  listening.join();
  ASSERT_FALSE(refused);
  const std::string text =
      fmt::format("Screenpipe API port {} is still occupied; refusing to start another process",
                  manager_->get_config().port);
  EXPECT_EQ(refused.error(), text);
  EXPECT_GE(waited, milliseconds(2900));
  EXPECT_EQ(manager_->get_status(), Status::error(text));
  EXPECT_FALSE(manager_->desired_running.load());
  EXPECT_FALSE(manager_->current_recording_session_id());
  EXPECT_TRUE(launches().empty());
}

TEST_F(Supervision, TheExitCleanUpKillsTheEngineWithoutWaiting) {
  ASSERT_TRUE(start());
  const pid_t pid = child_pid();
  const auto session = *manager_->current_recording_session_id();
  manager_->force_cleanup_sync();
  EXPECT_TRUE(eventually([&] {
    return read_text("/proc/" + std::to_string(pid) + "/stat").find(" Z ") != std::string::npos ||
           !process_alive(pid);
  })) << "killed (a zombie until reaped)";
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
  auto ended = sync::session_health::read(session);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->manifest.ended_at);
  EXPECT_FALSE(ended->manifest.finalized);
}

// The program's exit without a quit (the window closed with close-to-tray off) while a stop
// the page asked for is in its last step: HD capture has stopped and the engine is closing
// its last chunk. The exit waits for that stop instead of killing the engine under it.
class ExitDuringAStop : public Supervision {
 protected:
  ExitDuringAStop() {
    const auto root = support::fake_engine_runtime_dir();
    screenpipe::SupervisorServices services;
    services.config.port = support::unused_loopback_port();
    services.measure_free_space = [] {
      return std::optional<std::uint64_t>{100 * screenpipe::GIB};
    };
    services.end_session = [this](std::string_view session, std::optional<double> duration_ms,
                                  bool finalized) {
      ++sessions_ended_;
      return sync::session_health::end(session, duration_ms, finalized);
    };
    manager_ = Manager::with_runtime({root, root / "screenpipe", root / "ffmpeg", root / "ffprobe"},
                                     false, std::move(services));
  }

  std::atomic<int> sessions_ended_{0};
};

TEST_F(ExitDuringAStop, TheExitWaitsForAStopFromThePageAndEndsTheSessionOnce) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(running());
  ASSERT_TRUE(eventually([&] { return manager_->hd_capture_started.load(); }));
  const pid_t pid = child_pid();
  const auto session = *manager_->current_recording_session_id();

  std::optional<Result<json::Json>> stopped;
  std::thread page([&] { stopped = commands::screenpipe::screenpipe_stop(*manager_, app_); });
  ASSERT_TRUE(eventually([&] { return !requests_to("/capture/hd/stop").empty(); }));
  EXPECT_TRUE(engine_.records("chunk_closes.jsonl").empty()) << "the last chunk is still open";
  EXPECT_TRUE(process_alive(pid));

  EXPECT_TRUE(manager_->cleanup_at_exit(seconds(30)));
  page.join();

  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(*stopped) << stopped->error();
  EXPECT_EQ(engine_.records("chunk_closes.jsonl").size(), 1u)
      << "the engine lived to close its last chunk";
  EXPECT_EQ(manager_->get_status(), Status::stopped());
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
  EXPECT_EQ(sessions_ended_.load(), 1);
  auto ended = sync::session_health::read(session);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->manifest.finalized);
}

// A start or stop that outlasts the limit: the exit gives up on it and leaves the engine,
// its pid file and its session to it.
TEST_F(ExitDuringAStop, AnExitThatCannotWaitLongEnoughLeavesTheCleanUpOut) {
  ASSERT_TRUE(start());
  const pid_t pid = child_pid();
  {
    auto held = screenpipe::process::acquire_launch_guard();
    EXPECT_FALSE(manager_->cleanup_at_exit(milliseconds(100)));
  }
  EXPECT_TRUE(process_alive(pid));
  EXPECT_TRUE(std::filesystem::exists(pid_file()));
  EXPECT_EQ(sessions_ended_.load(), 0);
}

class StorageRefusal : public Supervision {};

TEST_F(StorageRefusal, AFullDiskWhileRecordingStopsWithTheReason) {
  auto notifier = std::make_shared<support::RecordingNotifier>();
  auto free_bytes = std::make_shared<std::atomic<std::uint64_t>>(100 * screenpipe::GIB);
  const auto root = support::fake_engine_runtime_dir();
  screenpipe::SupervisorServices services;
  services.config.port = support::unused_loopback_port();
  services.notifier = notifier;
  services.measure_recordings = []() -> Result<std::uint64_t> { return 0; };
  services.measure_free_space = [free_bytes] { return std::optional<std::uint64_t>(*free_bytes); };
  manager_ = Manager::with_runtime({root, root / "screenpipe", root / "ffmpeg", root / "ffprobe"},
                                   false, std::move(services));

  ASSERT_TRUE(start());
  ASSERT_TRUE(running());
  const pid_t pid = child_pid();
  free_bytes->store(5 * screenpipe::GIB);
  const std::string reason =
      "Recording paused: Velto Workspace needs 10.0 GB free; 5.0 GB is available. Uploads will "
      "continue. Resume recording after space is available.";
  ASSERT_TRUE(eventually([&] { return manager_->get_status() == Status::error(reason); }));
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(manager_->desired_running.load());
  EXPECT_FALSE(manager_->current_recording_session_id());
  EXPECT_EQ(requests_to("/capture/hd/stop").size(), 1u);
  const auto shown = notifier->shown();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), (support::RecordedNotification{"Storage needs attention", reason}));
}

// The engine's health going wrong while it records: the supervisor's own services, so the
// test can hold the clock and see the notifications.
// The clock outlives the fixture's manager, whose tasks sleep on it.
struct HeldClock {
  base::FakeClock clock_;
};

class FailingCapture : protected HeldClock, public Supervision {
 protected:
  void supervise(base::Clock* clock) {
    const auto root = support::fake_engine_runtime_dir();
    screenpipe::SupervisorServices services;
    services.config.port = support::unused_loopback_port();
    services.clock = clock;
    services.notifier = notifier_;
    services.measure_recordings = []() -> Result<std::uint64_t> { return 0; };
    services.measure_free_space = [] {
      return std::optional<std::uint64_t>{100 * screenpipe::GIB};
    };
    manager_ = Manager::with_runtime({root, root / "screenpipe", root / "ffmpeg", root / "ffprobe"},
                                     false, std::move(services));
  }

  std::shared_ptr<support::RecordingNotifier> notifier_ =
      std::make_shared<support::RecordingNotifier>();
};

TEST_F(FailingCapture, ATerminalHdFailureStopsRecordingOnceTheLastChunkIsFinished) {
  supervise(&base::real_clock());
  ASSERT_TRUE(start());
  ASSERT_TRUE(running());
  ASSERT_TRUE(eventually([&] { return manager_->hd_capture_started.load(); }));
  const pid_t pid = child_pid();
  const auto session = *manager_->current_recording_session_id();

  engine_.script({{"hd_status", "permission_denied"}, {"hd_last_error", " grant revoked "}});
  ASSERT_TRUE(eventually([&] { return !requests_to("/capture/hd/stop").empty(); }));
  // Timed from when the engine took the stop, not from when this test noticed it.
  const std::chrono::steady_clock::time_point hd_stopped(
      std::chrono::nanoseconds(requests_to("/capture/hd/stop").at(0)["at_ns"].get<std::int64_t>()));
  ASSERT_TRUE(eventually([&] { return !process_alive(pid); }));
  EXPECT_GE(std::chrono::steady_clock::now() - hd_stopped, seconds(1))
      << "killed while finishing its last chunk";

  const auto failed =
      Status::error(std::string(screenpipe::PERMISSION_MISSING_MESSAGE) + " grant revoked");
  ASSERT_TRUE(eventually([&] { return manager_->get_status() == failed; }))
      << screenpipe::debug_form(manager_->get_status());
  EXPECT_FALSE(manager_->desired_running.load());
  EXPECT_FALSE(manager_->current_recording_session_id());
  const auto shown = notifier_->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Velto Workspace needs Screen Recording access");
  auto ended = sync::session_health::read(session);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->manifest.ended_at);
  // Nothing is restarted: the engine stays down.
  EXPECT_EQ(launches().size(), 1u);
}

TEST_F(FailingCapture, AnEngineUnreachableForThreeChecksIsRestartedInItsSession) {
  support::CapturedLogs logs;
  supervise(&clock_);
  engine_.script({{"hang", true}});
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return launches().size() == 1; }));
  const pid_t first = child_pid();
  const auto session = *manager_->current_recording_session_id();

  // Past the start-up minute, in which an engine may take its time to answer. Time moves
  // only once both loops that tick on this clock, the exit monitor and the health check,
  // wait for their next tick: a health check that took the time after the jump would start
  // its schedule there and never see the minute pass.
  ASSERT_TRUE(clock_.wait_for_sleepers(2, seconds(60))) << clock_.sleepers() << " waiting";
  clock_.advance(seconds(61));
  ASSERT_TRUE(eventually(
      [&] {
        return logs.all_text().find(
                   "Screenpipe health API was unreachable for 3 consecutive "
                   "checks: ") != std::string::npos;
      },
      seconds(60)))
      << logs.all_text();
  ASSERT_TRUE(eventually([&] { return launches().size() == 2 && child_pid() != first; }));
  EXPECT_FALSE(process_alive(first));
  std::vector<std::string> argv = launches().at(1)["argv"];
  EXPECT_EQ(argv[24], session);
}

pid_t spawn_sleep() {
  pid_t pid = -1;
  char sleep_name[] = "sleep";
  char seconds_text[] = "30";
  char* argv[] = {sleep_name, seconds_text, nullptr};
  ::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ);
  return pid;
}

class OrphanCleanup : public support::TempHomeTest {
 protected:
  void write_pid_file(const std::string& text) {
    std::filesystem::create_directories(config_dir() / "velto-framewell");
    std::ofstream(config_dir() / "velto-framewell" / "screenpipe.pid") << text;
  }
  bool pid_file_exists() const {
    return std::filesystem::exists(config_dir() / "velto-framewell" / "screenpipe.pid");
  }
};

TEST_F(OrphanCleanup, KillsALeftoverEngineAndNothingElse) {
  support::FakeEngineProcess orphan(home() / "orphan");
  orphan.start(support::unused_loopback_port(), "velto-orphan-key");
  ASSERT_TRUE(orphan.wait_until_serving());
  write_pid_file(std::to_string(orphan.pid()) + "\n");
  const auto engine_binary = support::fake_engine_runtime_dir() / "screenpipe";
  Manager::cleanup_orphaned_process(engine_binary);
  auto ended = orphan.wait_for_exit(seconds(30));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);
  EXPECT_FALSE(pid_file_exists());

  const pid_t sleeper = spawn_sleep();
  ASSERT_GT(sleeper, 0);
  for (const std::string& content :
       {std::to_string(sleeper), std::string("0"), std::string("4294967295"),
        std::string("2147483648"), std::string("-1"), std::string("abc")}) {
    SCOPED_TRACE(content);
    write_pid_file(content);
    Manager::cleanup_orphaned_process(engine_binary);
    EXPECT_FALSE(pid_file_exists());
    write_pid_file(content);
    Manager::with_runtime({}, false)->force_cleanup_sync();
  }
  EXPECT_TRUE(process_alive(sleeper)) << "an unrelated process survives";
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

// A pid file that is there but cannot be read may name an engine still running: no
// clean-up removes it and no start writes over it.
TEST_F(OrphanCleanup, APidFileThatCannotBeReadIsKept) {
  const support::UnreadableStateFile pid_file(config_dir() / "velto-framewell" / "screenpipe.pid",
                                              "4242");
  Manager::cleanup_orphaned_process(support::fake_engine_runtime_dir() / "screenpipe");
  Manager::with_runtime({}, false)->force_cleanup_sync();
  auto written = screenpipe::process::write_pid_file(1234);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("The pid file ")) << written.error();
  EXPECT_TRUE(pid_file.untouched());
}

}  // namespace
}  // namespace framewell
