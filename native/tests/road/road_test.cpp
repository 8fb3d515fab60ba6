// The whole road in the real window: the program as a worker runs it, started by
// WebKitWebDriver and driven through its page, with the stand-in capture engine as its child
// process and the stand-in workspace server and storage on loopback in this test.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/json.h"
#include "road/evidence.h"
#include "road/webdriver.h"
#include "road/workspace_model.h"
#include "support/fake_workspace_server.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace framewell::road {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kWrongPassword = "not-the-password-81c3";

// The sync interval the program runs with here (VELTO_SYNC_INTERVAL_SECS).
constexpr auto kSyncInterval = 3s;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Waits until `done` holds; false on time-out.
template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// Gone, or a zombie waiting for a parent that is not ours to reap it.
bool process_ended(pid_t pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  const auto state = stat.rfind(") ");
  return state == std::string::npos || stat[state + 2] == 'Z' || stat[state + 2] == 'X';
}

template <typename Value>
Value must(Result<Value> result) {
  if (!result) throw std::runtime_error(result.error());
  return std::move(*result);
}
inline void must(Result<void> result) {
  if (!result) throw std::runtime_error(result.error());
}

class Road : public support::TempHomeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.is_listening())
        << "the stand-in workspace server cannot listen on port " << ROAD_SERVER_PORT;
    model_.install(server_);
    auto driver = WebDriverService::start();
    ASSERT_TRUE(driver) << driver.error();
    driver_.emplace(std::move(*driver));
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    artifacts_ = std::filesystem::path(ROAD_ARTIFACTS_DIR) / test->name();
    std::filesystem::remove_all(artifacts_);
  }

  void TearDown() override {
    model_.release_held_batch();
    quit_agent();
    // What the program logged stays with the pictures, for a failure's reader.
    std::error_code error;
    std::filesystem::create_directories(artifacts_, error);
    std::filesystem::copy_file(config_folder() / "recorder.log", artifacts_ / "recorder.log",
                               std::filesystem::copy_options::overwrite_existing, error);
    // Whatever the road, no secret is written down: not in the file log, the cloud log
    // queue or its failure files.
    const auto found = secrets_found(config_folder(), secrets());
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    driver_.reset();
  }

  // Starts the program under the driver and opens a session on its window.
  void start_agent() {
    session_.emplace(must(Session::open(*driver_, VELTO_RECORDER_ROAD_BIN, {"--automation"})));
    agent_pid_ = wait_for_agent_pid();
  }

  // Ends the program as a worker's logout or a service manager does: SIGTERM, which the
  // program takes as the tray's Quit. It leaves no engine behind. Nothing when no program
  // runs.
  void quit_agent() {
    if (agent_pid_ > 0) {
      ::kill(agent_pid_, SIGTERM);
      EXPECT_TRUE(eventually([&] { return process_ended(agent_pid_); }, 60s))
          << "the program did not end on SIGTERM";
      expect_no_engine_left();
    }
    if (session_) session_->close();
    session_.reset();
    agent_pid_ = -1;
  }

  // Kills the program at once, as a crash or a power cut would: its engine goes with it.
  void kill_agent() {
    ASSERT_GT(agent_pid_, 0);
    ::kill(agent_pid_, SIGKILL);
    // The driver still counts the session of the dead program until it is ended.
    session_->close();
    session_.reset();
    agent_pid_ = -1;
    EXPECT_TRUE(eventually([&] { return !engine_running(); }, 30s))
        << "the engine outlived the killed program";
  }

  // No engine of this run is alive, and none is left on record.
  void expect_no_engine_left() {
    EXPECT_TRUE(eventually([&] { return !engine_running(); }, 30s)) << "an engine was left";
    EXPECT_FALSE(std::filesystem::exists(config_folder() / "screenpipe.pid"))
        << "the engine's pid file was left";
    // Should one be left all the same, it must not outlive the test.
    for (pid_t pid : engine_pids()) {
      if (!process_ended(pid)) ::kill(pid, SIGKILL);
    }
  }

  std::filesystem::path config_folder() const { return config_dir() / "velto-framewell"; }
  std::string file_log() const { return read_file(config_folder() / "recorder.log"); }

  // The pid in the newest "Recorder starting" line of the file log.
  pid_t wait_for_agent_pid() {
    pid_t pid = -1;
    eventually(
        [&] {
          const std::string log = file_log();
          auto at = log.rfind("Recorder starting:");
          if (at == std::string::npos) return false;
          auto mark = log.find("pid=", at);
          if (mark == std::string::npos) return false;
          pid = static_cast<pid_t>(std::stol(log.substr(mark + 4)));
          return true;
        },
        30s);
    return pid;
  }

  // True while an engine this run launched is still alive.
  bool engine_running() const {
    for (pid_t pid : engine_pids()) {
      if (!process_ended(pid)) return true;
    }
    return false;
  }

  std::vector<pid_t> engine_pids() const {
    std::vector<pid_t> pids;
    std::ifstream launches(home() / "fake-engine-state" / "launches.jsonl");
    for (std::string line; std::getline(launches, line);) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object() && record.contains("pid")) pids.push_back(record["pid"].get<pid_t>());
    }
    return pids;
  }

  // A picture of the window, numbered in the order taken.
  void shot(std::string_view name) {
    auto taken = session_->screenshot(artifacts_ / fmt::format("{:02}-{}.png", ++shots_, name));
    EXPECT_TRUE(taken) << taken.error();
  }

  Element find(std::string_view xpath, std::chrono::milliseconds timeout = 30s) {
    return must(session_->find(xpath, timeout));
  }
  // Clicks what `xpath` selects. A notification that lies over it (the page's notices sit
  // on top of the screen) is dismissed first, as a worker would.
  void click(std::string_view xpath) {
    auto clicked = session_->click(find(xpath));
    if (!clicked && clicked.error().find("intercepted") != std::string::npos) {
      const std::string dismiss = "//button[starts-with(@aria-label, 'Dismiss ')]";
      while (session_->present(dismiss)) must(session_->click(find(dismiss)));
      clicked = session_->click(find(xpath));
    }
    must(std::move(clicked));
  }
  void type(std::string_view xpath, std::string_view text) {
    must(session_->type(find(xpath), text));
  }

  // The engine's behaviour from now on (its script file is read afresh every chunk).
  void script_engine(const nlohmann::json& script) {
    std::ofstream(home() / "fake-engine.json") << script.dump();
  }

  // The launches of the stand-in engine: each one's argument list.
  std::vector<std::vector<std::string>> engine_launches() const {
    std::vector<std::vector<std::string>> launches;
    std::ifstream file(home() / "fake-engine-state" / "launches.jsonl");
    for (std::string line; std::getline(file, line);) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object()) launches.push_back(record.value("argv", std::vector<std::string>{}));
    }
    return launches;
  }

  // Waits until the engine has written at least `count` chunks in all.
  void wait_for_chunks(std::size_t count) {
    ASSERT_TRUE(eventually([&] { return read_capture(home()).video_chunks.size() >= count; }, 90s))
        << "the engine wrote " << read_capture(home()).video_chunks.size() << " chunks";
  }

  // The cleanup deletes the file of every chunk the capture database holds now, once the
  // server has confirmed it.
  void expect_chunk_files_removed() {
    const auto capture = read_capture(home());
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& [id, file] : capture.chunk_files) {
            if (std::filesystem::exists(file)) return false;
          }
          return true;
        },
        30s))
        << "a confirmed chunk file is still on disk";
  }

  // What the server still lacks (or has twice) of everything in the capture database.
  std::vector<std::string> delivery_faults_now(const WorkspaceModel::RowIds& absorbed = {}) {
    const auto delivered = model_.delivered();
    std::map<std::string, std::string> stored;
    for (const auto& body : delivered.completed_recordings) {
      const auto key = nlohmann::json::parse(body, nullptr, false).value("object_key", "");
      if (auto bytes = server_.stored_object(key)) stored[key] = ids::sha256_hex(*bytes);
    }
    LocalCapture local = read_capture(home());
    const auto seen = chunks_.input_events_seen();
    local.ui_events.insert(seen.begin(), seen.end());
    return delivery_faults(local, delivered, chunks_.hashes(), stored, absorbed);
  }

  // Waits until the server holds everything exactly once; the faults left on time-out.
  std::vector<std::string> wait_for_delivery(std::chrono::milliseconds timeout,
                                             const WorkspaceModel::RowIds& absorbed = {}) {
    std::vector<std::string> faults;
    eventually([&] { return (faults = delivery_faults_now(absorbed)).empty(); }, timeout);
    return faults;
  }

  // Lets the engine write `chunks` more chunks, stops its writing, and checks that the
  // server then gets everything, once.
  void finish_capture_and_expect_everything_once(std::size_t chunks,
                                                 const WorkspaceModel::RowIds& absorbed = {}) {
    wait_for_chunks(read_capture(home()).video_chunks.size() + chunks);
    script_engine({{"record", false}});
    std::this_thread::sleep_for(3s);  // a chunk being encoded is finished first
    auto faults = wait_for_delivery(2 * kSyncInterval + 30s, absorbed);
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  }

  // Every secret the run handed to the program or the program made.
  std::set<std::string> secrets() const {
    std::set<std::string> all = model_.secrets();
    all.insert({kWorkerPassword, kWrongPassword, ROAD_API_KEY});
    // The signed storage addresses' credential and signature.
    all.insert({"FAKEACCESSKEY", std::string(64, 'f')});
    std::ifstream launches(home() / "fake-engine-state" / "launches.jsonl");
    for (std::string line; std::getline(launches, line);) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object() && !record.value("api_key", "").empty()) {
        all.insert(record.value("api_key", ""));
      }
    }
    return all;
  }

  // Sign-in and the first-run screens, as a new worker passes them.
  void sign_in_and_pass_onboarding() {
    find(button("Sign In"));
    shot("sign-in");
    type(input_labelled("Workspace Email"), kWorkerEmail);
    type(input_labelled("Password"), kWrongPassword);
    click(button("Sign In"));
    find(with_text("Invalid login credentials"));
    shot("sign-in-refused");
    type(input_labelled("Password"), kWorkerPassword);
    click(button("Sign In"));
    find(with_text("You're ready to get started."));
    shot("first-run");
    click(button("Take me in"));
  }

  // From the home page to a running shift: team, task, Start shift.
  void start_shift() {
    find(with_text("Hi, Robin"));
    shot("home");
    click(button("Start shift"));
    find(with_text("Who are you working for today?"));
    click(with_text(kTeamLabel));
    shot("team");
    click(button("Next"));
    find(with_text("What is on for today?"));
    click(with_text(kTaskTitle));
    shot("plan");
    click(button("Start shift"));
    wait_until_working();
    shot("working");
  }

  // Waits for the working screen with capture running, confirming the activity-monitoring
  // notice on the way when the page asks for it.
  void wait_until_working() {
    const std::string notice = button("Confirm and continue");
    const std::string working = "//button[normalize-space(.)='End shift' and not(@disabled)]";
    find(notice + " | " + working, 90s);
    if (session_->present(notice)) {
      shot("monitoring-notice");
      click(notice);
    }
    find(working, 90s);
  }

  // Declared first so it outlives the server that calls it.
  WorkspaceModel model_;
  test_support::FakeWorkspaceServer server_{{.port = ROAD_SERVER_PORT}};
  // Hashes chunk files before the cleanup removes them.
  ChunkWatcher chunks_{home()};
  support::ScopedEnv runtime_{"VELTO_RUVUZEPIPE_RUNTIME_OVERRIDE", FAKE_ENGINE_RUNTIME_DIR};
  support::ScopedEnv engine_script_{"FAKE_ENGINE_SCRIPT", (home() / "fake-engine.json").string()};
  support::ScopedEnv engine_state_{"FAKE_ENGINE_STATE_DIR",
                                   (home() / "fake-engine-state").string()};
  support::ScopedEnv interval_{"VELTO_SYNC_INTERVAL_SECS", std::to_string(kSyncInterval.count())};
  // The build machine runs other work beside these tests: its load must not hold sync back.
  support::ScopedEnv cpu_limit_{"VELTO_SYNC_CPU_LIMIT_PERCENT", "101"};
  // The workspace server's API key is a setting of the program, which hands it to the page.
  support::ScopedEnv api_key_{"VELTO_RECORDING_SYSTEM_API_KEY", ROAD_API_KEY};
  // The program ends with _Exit on purpose: what it still holds then is not a leak.
  support::ScopedEnv asan_{"ASAN_OPTIONS", "detect_leaks=0"};
  std::optional<WebDriverService> driver_;
  std::optional<Session> session_;
  pid_t agent_pid_ = -1;
  std::filesystem::path artifacts_;
  int shots_ = 0;
};

TEST_F(Road, SignsInThroughTheWindowAndHandsTheSessionToSync) {
  start_agent();
  ASSERT_GT(agent_pid_, 0) << "the program never logged its start";
  sign_in_and_pass_onboarding();
  find(with_text("Hi, Robin"));
  shot("home");

  const auto sign_ins = server_.requests_to("/api/framewell/auth/signin");
  ASSERT_EQ(sign_ins.size(), 2u);
  EXPECT_EQ(sign_ins[1].header("x-api-key"), ROAD_API_KEY);
  // The page's workspace requests go out through the program as the signed-in worker.
  const auto bootstraps = server_.requests_to("/api/framewell/workspace/bootstrap");
  ASSERT_FALSE(bootstraps.empty());
  EXPECT_EQ(bootstraps[0].header("authorization"),
            "Bearer " + model_.delivered().access_tokens.back());
}

// The engine's command line as the supervisor must give it, before the recording session's
// own arguments.
const std::vector<std::string> kRecordingCommandLine = {
    "record",
    "--port",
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
    "--capture-keystrokes",
};

// The value after `flag` in a command line, or nothing.
std::optional<std::string> flag_value(const std::vector<std::string>& line, std::string_view flag) {
  for (std::size_t index = 0; index + 1 < line.size(); ++index) {
    if (line[index] == flag) return line[index + 1];
  }
  return std::nullopt;
}

TEST_F(Road, AShiftDeliversEveryCaptureOnceAndCleansUpTheConfirmedChunks) {
  start_agent();
  sign_in_and_pass_onboarding();
  start_shift();

  // The engine started with the recording command line and a recording session of its own.
  ASSERT_TRUE(eventually([&] { return !engine_launches().empty(); }, 30s));
  const auto line = engine_launches().front();
  ASSERT_GE(line.size(), kRecordingCommandLine.size() + 1);
  EXPECT_EQ(
      std::vector<std::string>(line.begin() + 1, line.begin() + 1 + kRecordingCommandLine.size()),
      kRecordingCommandLine);
  const auto session_id = flag_value(line, "--recording-session-id");
  ASSERT_TRUE(session_id);
  EXPECT_EQ(session_id->size(), 36u) << *session_id;
  EXPECT_TRUE(flag_value(line, "--recording-session-started-at-ms"));
  EXPECT_TRUE(flag_value(line, "--recording-session-elapsed-ms"));
  EXPECT_TRUE(flag_value(line, "--recording-session-start-continuous-ns"));

  // Frames, text, input events and H.264 chunks arrive while the shift runs; then the
  // engine stops writing and, within two sync ticks (a pass takes its own time on top), the
  // server has every one of them exactly once.
  wait_for_chunks(3);
  script_engine({{"record", false}});
  std::this_thread::sleep_for(3s);  // a chunk being encoded is finished first
  const auto stopped = Clock::now();
  auto faults = wait_for_delivery(2 * kSyncInterval + 20s);
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  std::cout << "delivered " << read_capture(home()).frames.size() << " frames in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count()
            << " ms after the last chunk\n";
  shot("delivered");

  // The cleanup deletes each confirmed chunk's file.
  expect_chunk_files_removed();

  // A diagnostics bundle sent now from the settings page carries no secret either.
  click("//button[@aria-label='Settings' or normalize-space(.)='Settings']");
  find(button("Send Diagnostics"));
  shot("settings");
  click(button("Send Diagnostics"));
  find(with_text("Diagnostics sent"), 120s);
  shot("diagnostics-sent");
  auto archive = server_.stored_object(fmt::format("diagnostics/{}/bundle.zip", kWorkerId));
  ASSERT_TRUE(archive) << "the bundle never reached storage";
  const auto found = secrets_in_zip(*archive, secrets());
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

TEST_F(Road, EndingTheShiftPublishesTheReportAndClocksOut) {
  start_agent();
  sign_in_and_pass_onboarding();
  start_shift();
  wait_for_chunks(2);

  // End shift shows the day's summary while capture keeps running; the report comes next.
  click(button("End shift"));
  find(with_text("Here is where it went."));
  shot("summary");
  EXPECT_TRUE(engine_running()) << "capture stopped before the report was published";
  click(button("Review End of Day report"));
  const std::string notes = input_labelled(std::string("Notes for ") + kTaskTitle);
  type(notes, "Cleared the support queue");
  find(with_text("All changes saved"));
  shot("report");

  click(button("Publish and clock out"));
  find(with_text("Clocked out"), 60s);
  shot("clocked-out");

  // The server got the report with its notes, then the clock-out, and the engine is gone.
  std::vector<nlohmann::json> published;
  for (const auto& request : server_.requests_to("/api/framewell/workspace/report")) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.value("action", "") == "publish") published.push_back(body);
  }
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["report"]["tasks"][0].value("notes", ""), "Cleared the support queue");
  const auto shifts = model_.delivered().shift_requests;
  ASSERT_FALSE(shifts.empty());
  EXPECT_EQ(nlohmann::json::parse(shifts.back()).value("action", ""), "clock_out");
  EXPECT_TRUE(eventually([&] { return !engine_running(); }, 30s)) << "the engine still runs";

  // What the shift captured still reaches the server once, and its chunk files go.
  auto faults = wait_for_delivery(2 * kSyncInterval + 30s);
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  expect_chunk_files_removed();
}

TEST_F(Road, ServerErrorsForAWhileLoseNothingAndSendNothingTwice) {
  start_agent();
  sign_in_and_pass_onboarding();
  start_shift();
  wait_for_chunks(2);
  model_.fail_deliveries_with(500);
  // Failing for a while: until several deliveries were refused.
  EXPECT_TRUE(eventually([&] { return model_.delivered().failed_deliveries >= 3; }, 120s))
      << "no delivery was tried while it failed";
  shot("server-failing");
  model_.recover();
  finish_capture_and_expect_everything_once(1);
}

TEST_F(Road, ASessionExpiringMidShiftPausesSyncUntilThePageRefreshesIt) {
  start_agent();
  sign_in_and_pass_onboarding();
  start_shift();
  wait_for_chunks(2);
  model_.expire_access_token();
  // The page refreshes the session and hands the new token to sync.
  ASSERT_TRUE(eventually([&] { return model_.delivered().refresh_tokens.size() >= 2; }, 60s))
      << "the session was never refreshed";
  shot("session-refreshed");
  const auto delivered = model_.delivered();
  EXPECT_GT(delivered.refused_with_401, 0);
  finish_capture_and_expect_everything_once(1);
  // Sync went on with the new token.
  const auto batches = server_.requests_to("/api/framewell/sync");
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches.back().header("authorization"),
            "Bearer " + model_.delivered().access_tokens.back());
}

TEST_F(Road, AnEngineKilledMidShiftIsRestartedInTheSameRecordingSession) {
  start_agent();
  sign_in_and_pass_onboarding();
  start_shift();
  wait_for_chunks(2);
  const auto first = engine_launches();
  ASSERT_EQ(first.size(), 1u);
  const pid_t engine = engine_pids().back();
  ASSERT_EQ(::kill(engine, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return engine_launches().size() >= 2; }, 60s))
      << "the engine was not restarted";
  EXPECT_EQ(flag_value(engine_launches().back(), "--recording-session-id"),
            flag_value(first.front(), "--recording-session-id"));
  shot("engine-restarted");
  finish_capture_and_expect_everything_once(2);
}

TEST_F(Road, SigtermMidShiftStopsTheEngineAndClosesItsRecordingSession) {
  start_agent();
  sign_in_and_pass_onboarding();
  start_shift();
  wait_for_chunks(1);
  const auto session_id = flag_value(engine_launches().front(), "--recording-session-id");
  ASSERT_TRUE(session_id);
  const auto session_file = home() / ".screenpipe" / "recording-sessions" / (*session_id + ".json");
  ASSERT_TRUE(std::filesystem::exists(config_folder() / "screenpipe.pid"));
  const auto open = nlohmann::json::parse(read_file(session_file), nullptr, false);
  ASSERT_TRUE(open.is_object() && open["manifest"]["ended_at"].is_null()) << open.dump();

  // What logout sends: the program ends as from the tray's Quit.
  quit_agent();
  EXPECT_NE(file_log().find("Received SIGTERM; quitting"), std::string::npos);
  const auto session = nlohmann::json::parse(read_file(session_file), nullptr, false);
  EXPECT_TRUE(session.is_object() && session["manifest"]["ended_at"].is_string()) << session.dump();
  // Ended by the orderly stop, which measures the session, not only by the exit's clean-up.
  EXPECT_TRUE(session.is_object() && session["manifest"]["duration_ms"].is_number())
      << session.dump();
}

TEST_F(Road, AnAgentKilledMidPassResumesItsCursorsAndUploadsAfterARestart) {
  start_agent();
  sign_in_and_pass_onboarding();
  start_shift();
  wait_for_chunks(2);
  model_.hold_next_batch();
  const auto absorbed = model_.wait_for_held_batch(60s);
  ASSERT_FALSE(absorbed.empty()) << "no capture batch was sent";
  kill_agent();
  model_.release_held_batch();

  // The worker starts the program again: still signed in, the shift still open, capture
  // stopped; they resume the session.
  start_agent();
  find(with_text("Session stopped."), 60s);
  const std::string resume = "//button[normalize-space(.)='Restarting Session' and not(@disabled)]";
  find(resume, 60s);
  shot("recovery");
  click(resume);
  wait_until_working();
  shot("resumed");
  finish_capture_and_expect_everything_once(2, absorbed);
}

}  // namespace
}  // namespace framewell::road
