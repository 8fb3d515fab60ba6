// The whole road in the real window: the program as a worker runs it, started by
// WebKitWebDriver and driven through its page, with the stand-in capture engine as its child
// process and the stand-in workspace server and storage on loopback in this test.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>
#include <httplib.h>

#include "app/context.h"
#include "base/ids.h"
#include "base/text/json.h"
#include "deep_link/auth.h"
#include "road/evidence.h"
#include "road/webdriver.h"
#include "support/fake_workspace_server.h"
#include "support/fake_workspace_server_process.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/workspace_model.h"

extern char** environ;

namespace framewell::road {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::WorkspaceModel;

constexpr const char* kWorkerEmail = "road.worker@velto.example";
constexpr const char* kWorkerPassword = "road-password-4d7e1b9a";
constexpr const char* kWorkerId = "6b0f7c52-1e3d-4f6a-8b9c-2d4e6f8a0b1c";
constexpr const char* kWrongPassword = "not-the-password-81c3";
constexpr const char* kTeamLabel = "Support";
constexpr const char* kTaskTitle = "Answer the support queue";

// The worker's account and day on the stand-in server: two teams, so the worker chooses
// one, and one task in the team they choose.
nlohmann::json road_seed() {
  auto team = [](const char* id, const char* name) {
    return nlohmann::json{{"id", id},
                          {"name", name},
                          {"organization_name", nullptr},
                          {"eod_report_required", true},
                          {"schedule_status", "OPEN"},
                          {"next_schedule_transition_at", nullptr},
                          {"can_clock_in", true},
                          {"disallowed_reason", nullptr}};
  };
  constexpr const char* kTeamId = "3f2b1c4d-0000-4000-8000-0000000000a1";
  return {{"accounts",
           {{{"email", kWorkerEmail}, {"password", kWorkerPassword}, {"user_id", kWorkerId}}}},
          {"workday",
           {{"user_first_name", "Robin"},
            {"teams",
             {team(kTeamId, kTeamLabel), team("3f2b1c4d-0000-4000-8000-0000000000a2", "Billing")}},
            {"tasks",
             {{{"id", "3f2b1c4d-0000-4000-8000-0000000000b1"},
               {"team_id", kTeamId},
               {"title", kTaskTitle},
               {"status", "PENDING"},
               {"can_edit", true},
               {"due_date", nullptr},
               {"recurrence_pattern", nullptr}}}},
            {"time_scale", 1.0}}}};
}

// The sync interval the program runs with here (VELTO_SYNC_INTERVAL_SECS).
constexpr auto kSyncInterval = 3s;
// A signed-in page shows its first screen once the start-up check of the engine's runtime has
// answered, which on a loaded machine can take its rechecks (5 s + 15 s + 45 s) after
// timed-out probes.
constexpr auto kRuntimeChecked = 180s;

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

// Whether a program on this test's session bus holds `name`. Unknown (no bus, no answer)
// reads as held, so a wait on it runs to its limit rather than past a live holder.
bool bus_name_held(const std::string& name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return true;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return true;
  gboolean held = TRUE;
  g_variant_get(reply, "(b)", &held);
  g_variant_unref(reply);
  return held != FALSE;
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

// The program in a home of its own, started under WebKitWebDriver and driven through its
// window, with the stand-in engine as its child. The stand-in workspace server on
// ROAD_SERVER_PORT is the subclass's.
class AgentInWindow : public support::TempHomeTest {
 protected:
  void SetUp() override {
    auto driver = WebDriverService::start();
    ASSERT_TRUE(driver) << driver.error();
    driver_.emplace(std::move(*driver));
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    artifacts_ = std::filesystem::path(ROAD_ARTIFACTS_DIR) / test->name();
    std::filesystem::remove_all(artifacts_);
    chunks_.emplace(home());
  }

  void TearDown() override {
    quit_agent();
    chunks_.reset();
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

  // Starts the program under the driver and opens a session on its window; `program` may be
  // a launcher that ends by executing the program.
  void start_agent(const std::filesystem::path& program = VELTO_RECORDER_ROAD_BIN) {
    // A program killed a moment ago may still hold the application's name on the bus: a
    // new one would then hand its command line to the dead one and give up, so the start
    // waits until the bus has let the name go.
    ASSERT_TRUE(eventually([] { return !bus_name_held(std::string(APP_IDENTIFIER)); }, 60s))
        << "the bus still holds " << APP_IDENTIFIER << " for an earlier program";
    auto session = Session::open(*driver_, program, {"--automation"});
    if (!session) {
      // A program that never showed its window may not have logged its pid either: it is
      // found by its home, which is this test's alone, so it does not outlive the test.
      kill_programs_of_this_home();
      throw std::runtime_error(session.error());
    }
    session_.emplace(std::move(*session));
    agent_pid_ = wait_for_agent_pid();
  }

  void kill_programs_of_this_home() const {
    const std::string home_entry = "HOME=" + home().string();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_error;
      const auto program = std::filesystem::read_symlink(entry.path() / "exe", link_error);
      if (link_error || program != std::filesystem::path(VELTO_RECORDER_ROAD_BIN)) continue;
      const std::string environment = read_file(entry.path() / "environ");
      for (std::size_t at = 0; at < environment.size();) {
        const std::size_t end = std::min(environment.find('\0', at), environment.size());
        if (environment.compare(at, end - at, home_entry) == 0) {
          ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
          break;
        }
        at = end + 1;
      }
    }
  }

  // Ends the program as a worker's logout or a service manager does: SIGTERM, which the
  // program takes as the tray's Quit. It leaves no engine behind. Nothing when no program
  // runs.
  void quit_agent() {
    if (agent_pid_ > 0) {
      ::kill(agent_pid_, SIGTERM);
      const bool ended = eventually([&] { return process_ended(agent_pid_); }, 60s);
      EXPECT_TRUE(ended) << "the program did not end on SIGTERM";
      // A program stuck for good must not outlive the test.
      if (!ended) ::kill(agent_pid_, SIGKILL);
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
  // Clicks what `xpath` selects. Notices keep a strip of their own and never lie over the
  // page; should anything intercept the click all the same, the notices are dismissed first,
  // as a worker would.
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

  // The engine's behaviour from now on (its script file is read afresh every chunk). Put in
  // place whole, so an engine reading it meanwhile never sees an empty or half-written file
  // and falls back to its defaults for that chunk.
  void script_engine(const nlohmann::json& script) {
    const auto path = home() / "fake-engine.json";
    std::ofstream(path.string() + ".tmp") << script.dump();
    std::filesystem::rename(path.string() + ".tmp", path);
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

  // The cleanup deletes the file of every chunk of `capture` (by default: every chunk the
  // capture database holds now) once the server has confirmed it; its tick comes every
  // 30 s at most.
  void expect_chunk_files_removed(std::optional<LocalCapture> capture = std::nullopt) {
    if (!capture) capture = read_capture(home());
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& [id, file] : capture->chunk_files) {
            if (std::filesystem::exists(file)) return false;
          }
          return true;
        },
        60s))
        << "a confirmed chunk file is still on disk";
  }

  // Every secret the run handed to the program or the program made.
  virtual std::set<std::string> secrets() const = 0;

  // The secrets of every road: the password tried, the API key, the signed storage
  // addresses' credential and signature, and the engine's API key.
  std::set<std::string> common_secrets() const {
    std::set<std::string> all{kWrongPassword, ROAD_API_KEY, "FAKEACCESSKEY", std::string(64, 'f')};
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
  void sign_in_and_pass_onboarding(std::string_view email = kWorkerEmail,
                                   std::string_view password = kWorkerPassword) {
    find(button("Sign In"));
    shot("sign-in");
    type(input_labelled("Workspace Email"), email);
    type(input_labelled("Password"), kWrongPassword);
    click(button("Sign In"));
    find(with_text("Invalid login credentials"));
    shot("sign-in-refused");
    type(input_labelled("Password"), password);
    click(button("Sign In"));
    find(with_text("You're ready to get started."), kRuntimeChecked);
    shot("first-run");
    click(button("Take me in"));
  }

  // From the home page to a running shift: team (when there is a choice), task, Start shift.
  void start_shift(std::string_view first_name = "Robin", std::string_view team = kTeamLabel,
                   std::string_view task = kTaskTitle) {
    find(with_text(fmt::format("Hi, {}", first_name)));
    shot("home");
    click(button("Start shift"));
    // A worker of one team is not asked which.
    const std::string teams = with_text("Who are you working for today?");
    const std::string plan = with_text("What is on for today?");
    find(teams + " | " + plan);
    if (session_->present(teams)) {
      click(with_text(team));
      shot("team");
      click(button("Next"));
    }
    find(plan);
    click(with_text(task));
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

  // The environment is set by members and restored by their destructors, so every thread
  // of this process that could read it (the chunk watcher, the stand-in server's listener)
  // runs only between the two: changing it while another thread reads it is undefined, and
  // glibc's getenv then reads a freed array. Env members therefore come before any member
  // that starts a thread, and the test bodies give a child its own environment instead of
  // changing ours.
  support::ScopedEnv runtime_{"VELTO_RUVUZEPIPE_RUNTIME_OVERRIDE", FAKE_ENGINE_RUNTIME_DIR};
  support::ScopedEnv engine_script_{"FAKE_ENGINE_SCRIPT", (home() / "fake-engine.json").string()};
  support::ScopedEnv engine_state_{"FAKE_ENGINE_STATE_DIR",
                                   (home() / "fake-engine-state").string()};
  // The build machine runs other work beside these tests: its load must not hold sync back.
  support::ScopedEnv cpu_limit_{"VELTO_SYNC_CPU_LIMIT_PERCENT", "101"};
  // The workspace server's API key is a setting of the program, which hands it to the page.
  support::ScopedEnv api_key_{"VELTO_RECORDING_SYSTEM_API_KEY", ROAD_API_KEY};
  // The program ends with _Exit on purpose: what it still holds then is not a leak.
  support::ScopedEnv asan_{"ASAN_OPTIONS", "detect_leaks=0"};
  // Hashes chunk files before the cleanup removes them; it runs from SetUp to TearDown,
  // when every env member of the fixture, the subclasses' too, is in place.
  std::optional<ChunkWatcher> chunks_;
  std::optional<WebDriverService> driver_;
  std::optional<Session> session_;
  pid_t agent_pid_ = -1;
  std::filesystem::path artifacts_;
  int shots_ = 0;
};

// The road tests' server: the stand-in in this process, seeded with the road's worker and
// day, its model at hand to fail, hold or expire on cue; and sync every few seconds.
class Road : public AgentInWindow {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.is_listening())
        << "the stand-in workspace server cannot listen on port " << ROAD_SERVER_PORT;
    ASSERT_TRUE(model_.seed(road_seed()));
    AgentInWindow::SetUp();
  }

  void TearDown() override {
    model_.release_held_batch();
    AgentInWindow::TearDown();
  }

  std::set<std::string> secrets() const override {
    std::set<std::string> all = model_.secrets();
    all.merge(common_secrets());
    return all;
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
    const auto seen = chunks_->input_events_seen();
    local.ui_events.insert(seen.begin(), seen.end());
    return delivery_faults(local, delivered, chunks_->hashes(), stored, absorbed);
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

  // Before the server, whose listener thread must not see the environment change.
  support::ScopedEnv interval_{"VELTO_SYNC_INTERVAL_SECS", std::to_string(kSyncInterval.count())};
  test_support::FakeWorkspaceServer server_{{.port = ROAD_SERVER_PORT}};
  WorkspaceModel& model_ = server_.model();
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
  const auto bundles = model_.delivered().diagnostics_keys;
  ASSERT_FALSE(bundles.empty()) << "no upload address was asked for the bundle";
  auto archive = server_.stored_object(bundles.back());
  ASSERT_TRUE(archive) << "the bundle never reached storage";
  const auto found = secrets_in_zip(*archive, secrets());
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

TEST_F(Road, EndingTheShiftPublishesTheReportAndClocksOut) {
  start_agent();
  sign_in_and_pass_onboarding();
  start_shift();
  wait_for_chunks(2);

  // A break and its end, as the worker takes them: each reaches the server once, and the
  // shift records again afterwards.
  click(button("Take a break"));
  click(button("15 minutes"));
  const std::string resume = "//button[normalize-space(.)='Resume' and not(@disabled)]";
  find(resume, 60s);
  shot("break");
  click(resume);
  wait_until_working();
  shot("back-from-break");
  std::map<std::string, int> break_actions;
  for (const auto& body : model_.delivered().shift_requests) {
    ++break_actions[nlohmann::json::parse(body, nullptr, false).value("action", "")];
  }
  EXPECT_EQ(break_actions["start_break"], 1);
  EXPECT_EQ(break_actions["end_break"], 1);
  wait_for_chunks(read_capture(home()).video_chunks.size() + 1);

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

// What another program could put in the agent's folders: a FIFO and a link to /dev/zero
// among the cloud log's failure files (read at start on the main thread, before the signal
// watch runs, and by the log queue) and as recording-session files (read under the lock
// that a shift's start and the exit wait for). The agent starts, runs a shift and ends on
// SIGTERM all the same, and leaves them where they are.
TEST_F(Road, OddFilesInItsFoldersHoldNeitherTheStartNorTheShiftNorTheExit) {
  const auto failures = config_folder() / "cloud-logs.failures";
  const auto sessions = home() / ".screenpipe" / "recording-sessions";
  std::vector<std::filesystem::path> fifos;
  std::vector<std::filesystem::path> device_links;
  for (const auto& [folder, extension] :
       {std::pair{failures, ".pending"}, std::pair{failures, ".json"},
        std::pair{sessions, ".json"}}) {
    std::filesystem::create_directories(folder);
    fifos.push_back(folder / (ids::new_uuid_v4() + extension));
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0) << fifos.back();
    device_links.push_back(folder / (ids::new_uuid_v4() + extension));
    std::filesystem::create_symlink("/dev/zero", device_links.back());
  }

  start_agent();
  ASSERT_GT(agent_pid_, 0) << "the program never logged its start";
  sign_in_and_pass_onboarding();
  start_shift();
  wait_for_chunks(2);
  // Log delivery comes every 30 s: once the server has a batch, the log queue has been
  // through the failure folder.
  EXPECT_TRUE(eventually([&] { return !server_.requests_to("/api/framewell/logs").empty(); }, 120s))
      << "no log batch reached the server";

  quit_agent();
  EXPECT_NE(file_log().find("Received SIGTERM; quitting"), std::string::npos);
  for (const auto& fifo : fifos)
    EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(fifo))) << fifo;
  for (const auto& link : device_links)
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(link))) << link;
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
  find(with_text("Session stopped."), kRuntimeChecked);
  const std::string resume = "//button[normalize-space(.)='Restarting Session' and not(@disabled)]";
  find(resume, 60s);
  shot("recovery");
  click(resume);
  wait_until_working();
  shot("resumed");
  finish_capture_and_expect_everything_once(2, absorbed);
}

// Some launchers and service managers start a program with standard input, output and error
// closed. The program fills them before it opens anything, so none of its databases lands
// on them, and it opens its databases and syncs as ever.
TEST_F(Road, StartedWithItsStandardDescriptorsClosedItOpensItsDatabasesAndSyncs) {
  const std::filesystem::path launcher = home() / "closed-standard-descriptors";
  {
    std::ofstream script(launcher);
    script << "#!/bin/sh\nexec 0<&- 1>&- 2>&-\nexec '" << VELTO_RECORDER_ROAD_BIN << "' \"$@\"\n";
  }
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  start_agent(launcher);
  ASSERT_GT(agent_pid_, 0) << "the program never logged its start";
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", agent_pid_, fd), error),
              "/dev/null")
        << "descriptor " << fd;
  }
  sign_in_and_pass_onboarding();
  start_shift();
  finish_capture_and_expect_everything_once(1);
  // The log queue's database opened too: its events reach the server.
  EXPECT_TRUE(eventually([&] { return !model_.delivered().log_events.empty(); }, 120s))
      << "no log event was delivered";
}

// The demo as scripts/run starts it: the stand-in server as its own process with the demo's
// seed, and the program with sync at its own pace (a one-minute interval). Only the port is
// the road's, as the page of this build points there.
class Demo : public AgentInWindow {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    ASSERT_EQ(server_.read_url(60s), fmt::format("http://127.0.0.1:{}", ROAD_SERVER_PORT))
        << "the stand-in workspace server did not start on port " << ROAD_SERVER_PORT;
    std::ifstream file(DEMO_WORKSPACE_SEED);
    account_ = nlohmann::json::parse(file)["accounts"][0];
    AgentInWindow::SetUp();
  }

  void TearDown() override {
    AgentInWindow::TearDown();
    EXPECT_EQ(server_.terminate(30s), 0);
  }

  std::set<std::string> secrets() const override {
    std::set<std::string> all = common_secrets();
    all.insert(account_.value("password", ""));
    return all;
  }

  // What the server says it has received (its summary for programs).
  nlohmann::json summary() const {
    httplib::Client client("127.0.0.1", ROAD_SERVER_PORT);
    auto reply = client.Get("/__fake/summary.json");
    if (!reply || reply->status != 200) return nlohmann::json::object();
    return nlohmann::json::parse(reply->body, nullptr, false);
  }

  static std::size_t count(const nlohmann::json& summary, const nlohmann::json::json_pointer& at) {
    return summary.contains(at) && summary[at].is_number_unsigned() ? summary[at].get<std::size_t>()
                                                                    : 0;
  }

  test_support::FakeWorkspaceServerProcess server_{
      FAKE_WORKSPACE_SERVER_BIN,
      {"--port", std::to_string(ROAD_SERVER_PORT), "--seed", DEMO_WORKSPACE_SEED}};
  nlohmann::json account_;
  // A real run has no sync-interval setting; a busy build machine must still not hold sync
  // back, which a person's idle desktop does not do either.
  support::ScopedEnv interval_{"VELTO_SYNC_INTERVAL_SECS", std::nullopt};
};

TEST_F(Demo, AOneMinuteShiftSyncsWithoutAnAlertAndTheServerHoldsWhatWasCaptured) {
  using Pointer = nlohmann::json::json_pointer;
  start_agent();
  sign_in_and_pass_onboarding(account_.value("email", ""), account_.value("password", ""));
  // The seeded day: two teams to choose from, and the chosen team's tasks.
  start_shift("Demo", "Acme Support", "Inbox");
  const auto working = Clock::now();

  // A minute of shift, by which time the first sync pass has been (its first tick comes
  // within the interval) and the server holds chunks whose bytes it checked.
  ASSERT_TRUE(eventually(
      [&] {
        return Clock::now() - working >= 60s &&
               count(summary(), Pointer("/chunks/stored_and_checked")) > 0;
      },
      240s))
      << summary().dump();
  shot("a-minute-in");

  // The task's clock has counted that minute, though the page has taken the server's clocks
  // afresh every 15 s since: the server counts the running task up to each reply.
  const std::string task_clock =
      "//button[.//span[normalize-space(.)='Inbox']]/following-sibling::span[1]";
  // "1m" or more; not "<1m" or "0m".
  const auto whole_minutes =
      task_clock +
      "[translate(normalize-space(.), '0123456789', '')='m' and normalize-space(.)!='0m']";
  auto counted = session_->find(whole_minutes, 60s);
  EXPECT_TRUE(counted) << "the task's clock shows "
                       << (session_->present(task_clock)
                               ? session_->text(find(task_clock)).value_or("?")
                               : std::string("nothing"));

  // Everything captured until now reaches the server by the next passes.
  const LocalCapture captured = read_capture(home());
  ASSERT_FALSE(captured.frames.empty());
  EXPECT_TRUE(eventually(
      [&] {
        const auto received = summary();
        return count(received, Pointer("/rows/frames")) >= captured.frames.size() &&
               count(received, Pointer("/rows/ocr_results")) >= captured.frames.size() &&
               count(received, Pointer("/chunks/stored_and_checked")) >=
                   captured.video_chunks.size() &&
               count(received, Pointer("/input_events")) > 0;
      },
      180s))
      << "captured " << captured.frames.size() << " frames and " << captured.video_chunks.size()
      << " chunks; the server holds " << summary().dump();

  // The settings page: sync healthy, uploads counted, no alert.
  click("//button[@aria-label='Settings' or normalize-space(.)='Settings']");
  find(button("Sync Now"));
  const std::regex uploads(R"((\d+) uploaded · \d+ pending)");
  std::string page;
  EXPECT_TRUE(eventually(
      [&] {
        page = session_->page_text();
        std::smatch found;
        return std::regex_search(page, found, uploads) && std::stoul(found[1]) > 0;
      },
      90s))
      << page;
  shot("settings");
  // No alert of sync: not its status, its uploads, its session manifests or its conditions.
  for (const char* alert : {"Sync needs attention", "[CRITICAL]", "[ERROR]",
                            "Session metadata needs attention", "Sync conditions blocked"}) {
    EXPECT_EQ(page.find(alert), std::string::npos) << alert << " in: " << page;
  }
  // The one alert a build machine may add is the engine's own: a nearly full disk pauses
  // recording (uploads go on). It is the machine's, not the demo's; any other is a fault.
  const bool low_disk = page.find("Recording paused: Velto Workspace needs") != std::string::npos;
  if (low_disk) std::cout << "this machine's disk is nearly full: recording paused\n";
  EXPECT_TRUE(page.find("No local backlog") != std::string::npos ||
              page.find("Waiting to sync") != std::string::npos ||
              page.find("Syncing local data...") != std::string::npos ||
              (low_disk && page.find("Known files are uploaded, but Velto Workspace needs "
                                     "attention.") != std::string::npos))
      << page;
  if (!low_disk) {
    EXPECT_EQ(page.find("Diagnostics & Alerts Console"), std::string::npos) << page;
  }

  // The cleanup frees the files the server confirmed (the engine goes on writing new ones),
  // and nothing was refused on the way.
  expect_chunk_files_removed(captured);
  const auto received = summary();
  EXPECT_EQ(count(received, Pointer("/chunks/refused")), 0u) << received.dump();
  EXPECT_EQ(count(received, Pointer("/refused/unauthorized")), 0u) << received.dump();
  std::cout << "the server received: " << received.dump() << "\n";
}

// The demo's main button: "Sign in with Velto" opens the stand-in's sign-in page in the
// desktop's browser, and the page hands the session back through the velto-recorder:// link,
// which the desktop gives to the program registered for it: a second launch with the link,
// forwarded to the running program. Here the browser is this test (the desktop's opener
// only writes down the address it was asked to open), and the link is opened through the
// entry that the demo's install-desktop-entry wrote: with `gio open`, as GNOME and GTK
// desktops do, and with xdg-open in its generic mode, as under a plain window manager, where
// xdg-open reads the entry's Exec line itself, word by word; once more with the program
// installed at a path that holds a space.
struct LinkHandOver {
  const char* name;
  bool generic_xdg_open;
  bool path_with_space;

  friend void PrintTo(const LinkHandOver& hand_over, std::ostream* out) { *out << hand_over.name; }
};

class DemoBrowserSignIn : public Demo, public ::testing::WithParamInterface<LinkHandOver> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(opener_folder());
    const auto opener = opener_folder() / "xdg-open";
    std::ofstream(opener) << fmt::format("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{}'\n",
                                         opened_file().string());
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    std::filesystem::path program = VELTO_RECORDER_ROAD_BIN;
    if (GetParam().path_with_space) program = install_at(home() / "velto apps");
    // The shell quoting of the command: ' inside a path ends it, so none is allowed.
    ASSERT_EQ(program.string().find('\''), std::string::npos) << program;
    const std::string install =
        fmt::format("'{}' '{}' >/dev/null", INSTALL_DESKTOP_ENTRY, program.string());
    ASSERT_EQ(std::system(install.c_str()), 0);
    Demo::SetUp();
  }

  // The program (a hard link: the same file, without the copy's time and space; a copy where
  // links are refused) in `folder`, with the engine's runtime beside it as an installation
  // has it.
  static std::filesystem::path install_at(const std::filesystem::path& folder) {
    const std::filesystem::path built = VELTO_RECORDER_ROAD_BIN;
    std::filesystem::create_directories(folder);
    const auto program = folder / built.filename();
    std::error_code error;
    std::filesystem::create_hard_link(built, program, error);
    if (error) std::filesystem::copy_file(built, program);
    const auto runtime = built.parent_path() / "screenpipe-runtime";
    if (std::filesystem::exists(runtime)) {
      std::filesystem::create_directory_symlink(std::filesystem::canonical(runtime),
                                                folder / "screenpipe-runtime");
    }
    return program;
  }

  std::filesystem::path opener_folder() const { return home() / "desktop-opener"; }
  std::filesystem::path opened_file() const { return home() / "desktop-opener-opened"; }

  // Runs a program of this test to its end; its exit status, or -1. It runs in this
  // process's environment with `changes` applied (nullopt removes a variable): the child
  // gets its own, and ours stays as the running threads read it.
  static int run_to_end(std::vector<std::string> command,
                        const std::map<std::string, std::optional<std::string>>& changes = {}) {
    std::vector<char*> argv;
    for (auto& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view variable(*entry);
      if (!changes.contains(std::string(variable.substr(0, variable.find('='))))) {
        variables.emplace_back(variable);
      }
    }
    for (const auto& [name, value] : changes) {
      if (value) variables.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static std::string html_text(std::string text) {
    for (const auto& [entity, character] :
         {std::pair{"&quot;", "\""}, std::pair{"&apos;", "'"}, std::pair{"&lt;", "<"},
          std::pair{"&gt;", ">"}, std::pair{"&amp;", "&"}}) {
      text = std::regex_replace(text, std::regex(entity), character);
    }
    return text;
  }

  // The desktop's opener finds this folder first on its PATH; the entry and the link
  // defaults live in the test's home.
  support::ScopedEnv path_{
      "PATH", (home() / "desktop-opener").string() + ":" +
                  std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  support::ScopedEnv data_home_{"XDG_DATA_HOME", (home() / ".local/share").string()};

  // The session the page handed over is a secret like the password.
  std::set<std::string> secrets() const override {
    std::set<std::string> all = Demo::secrets();
    all.insert(handed_out_.begin(), handed_out_.end());
    return all;
  }
  std::set<std::string> handed_out_;
};

TEST_P(DemoBrowserSignIn, TheMainButtonSignsInThroughTheStandInsPageAndTheDesktopsLink) {
  start_agent();
  ASSERT_GT(agent_pid_, 0) << "the program never logged its start";
  click(button("Sign in with Velto"));
  find(with_text("Waiting for browser..."));
  shot("waiting-for-browser");

  // The browser is asked for the stand-in's sign-in page, with the program's return link.
  std::string address;
  ASSERT_TRUE(eventually(
      [&] {
        std::istringstream opened(read_file(opened_file()));
        return static_cast<bool>(std::getline(opened, address));
      },
      30s))
      << "the program opened no address";
  const std::string page_path = "/login?destination=";
  ASSERT_TRUE(
      address.starts_with(fmt::format("http://127.0.0.1:{}{}", ROAD_SERVER_PORT, page_path)))
      << address;

  // The browser shows the page and the worker takes the demo user's button.
  httplib::Client browser("127.0.0.1", ROAD_SERVER_PORT);
  auto form = browser.Get(address.substr(address.find(page_path)));
  ASSERT_TRUE(form);
  ASSERT_EQ(form->status, 200) << form->body;
  ASSERT_NE(form->body.find("Continue as the demo user"), std::string::npos) << form->body;
  std::smatch hidden;
  ASSERT_TRUE(std::regex_search(form->body, hidden,
                                std::regex(R"re(name="destination" value="([^"]*)")re")))
      << form->body;
  const std::string destination = html_text(hidden[1]);
  EXPECT_TRUE(destination.starts_with("velto-recorder://callback?state=")) << destination;
  auto signed_in = browser.Post(
      "/login", "demo=1&destination=" + httplib::detail::encode_query_param(destination),
      "application/x-www-form-urlencoded");
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->status, 200) << signed_in->body;
  std::smatch offered;
  ASSERT_TRUE(std::regex_search(signed_in->body, offered,
                                std::regex(R"re(id="return-link" href="([^"]*)")re")))
      << signed_in->body;
  const std::string link = html_text(offered[1]);
  ASSERT_TRUE(link.starts_with(destination + "#access_token=")) << link;
  if (auto session = deep_link_auth::parse_callback(link)) {
    handed_out_ = {session->access_token, session->refresh_token};
  }

  // The desktop opens the link with the program registered for it; that second launch hands
  // it to the running program and ends.
  if (GetParam().generic_xdg_open) {
    // No variable by which xdg-open would know a desktop: it falls to its generic mode.
    // The browser fallback fails, so only the entry can take the link.
    std::map<std::string, std::optional<std::string>> no_desktop{{"BROWSER", "false"}};
    for (const char* name :
         {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "KDE_SESSION_VERSION",
          "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "LXQT_SESSION_CONFIG", "DESKTOP",
          "XDG_SESSION_DESKTOP"}) {
      no_desktop.emplace(name, std::nullopt);
    }
    EXPECT_EQ(run_to_end({"/usr/bin/xdg-open", link}, no_desktop), 0);
  } else {
    EXPECT_EQ(run_to_end({"gio", "open", link}), 0);
  }
  find(with_text("You're ready to get started."), kRuntimeChecked);
  shot("first-run");
  click(button("Take me in"));
  find(with_text("Hi, Demo"));
  shot("home");
  EXPECT_NE(file_log().find("velto-login deep link received"), std::string::npos);

  // Sync runs from the sign-in on, and the settings page says so at once: never "Disabled".
  click("//button[@aria-label='Settings' or normalize-space(.)='Settings']");
  find(button("Sync Now"));
  const std::string running =
      "//*[normalize-space(.)='No local backlog' or normalize-space(.)='Waiting to sync' or "
      "normalize-space(.)='Syncing local data...' or normalize-space(.)='Waiting for "
      "conditions']";
  EXPECT_TRUE(session_->find(running, 10s)) << session_->page_text();
  EXPECT_FALSE(session_->present(
      "//*[normalize-space(.)='Disabled' or normalize-space(.)='Initializing...']"))
      << session_->page_text();
  shot("settings");
}

INSTANTIATE_TEST_SUITE_P(Openers, DemoBrowserSignIn,
                         ::testing::Values(LinkHandOver{"GioOpen", false, false},
                                           LinkHandOver{"GenericXdgOpen", true, false},
                                           LinkHandOver{"GenericXdgOpenPathWithSpace", true, true}),
                         [](const ::testing::TestParamInfo<LinkHandOver>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace framewell::road
