// The supervisor against the stand-in engine running as a real process: health readings,
// the HD capture state with the right and a wrong key, an engine that stops answering, an
// engine that is gone, and what the engine leaves on disk.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "commands/screenpipe.h"
#include "screenpipe/manager.h"
#include "support/capture_db.h"
#include "support/fake_engine_process.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"

namespace framewell {
namespace {

using screenpipe::Manager;
using screenpipe::Status;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Given to the engine on its command line and used again to pick out its rows in the capture
// database, so both uses must share this value.
constexpr const char* kSession = "2f1c1b4e-3a55-4d3c-9e2b-6c1f0e9d8a7b";

// Keeps the order in which the object holds its keys, so comparing the result checks field order
// as well as names.
std::vector<std::string> keys_of(const json::OrderedJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Runs the command through the shell and returns its standard output, trailing newline included.
// The exit status is dropped: a command that fails without printing gives an empty string, which
// callers take as no result.
std::string run_and_read(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    ::pclose(pipe);
  }
  return text;
}

// Joins a real engine process and a manager through one port and the manager's own key. The
// constructor starts no engine; each test does so itself and can then change the script while the
// engine runs.
class SupervisedEngine : public support::TempHomeTest {
 protected:
  // The members are initialised before this body runs, so port_ is already chosen when the manager
  // is built on it.
  SupervisedEngine() {
    screenpipe::SupervisorServices services;
    services.config.port = port_;
    manager_ = Manager::with_runtime({}, false, std::move(services));
  }

  // The engine started with this manager's key and port, serving.
  void start_engine(const nlohmann::json& script = nlohmann::json::object()) {
    engine_.script(script);
    // The engine is given this manager's key, which is what makes this manager's calls authorised
    // and those of a manager with another key refused.
    engine_.start(port_, manager_->local_api_key(), {"--recording-session-id", kSession});
    ASSERT_TRUE(engine_.wait_until_serving()) << engine_.output();
  }

  // What the supervisor looks like once a start has launched the engine.
  void as_if_started() {
    // Sets only the supervisor's own view and launches nothing, so a test can also claim a start
    // for an engine that it then stops. Setting the status sends events to sink_ too.
    manager_->desired_running.store(true);
    manager_->set_status(app_, Status::starting());
  }

  // Declaration order matters: app_ is built from sink_, so sink_ must come first. Destruction
  // runs in reverse, so the fixture lets go of the manager before the engine.
  std::uint16_t port_ = support::unused_loopback_port();
  support::FakeEngineProcess engine_{home() / "engine"};
  std::shared_ptr<support::RecordingEventSink> sink_ =
      std::make_shared<support::RecordingEventSink>();
  sync::AppHandle app_{sink_};
  std::shared_ptr<Manager> manager_;
};

TEST_F(SupervisedEngine, OneHealthCallWhileStartingMovesToRunningAndAnswersTheRecord) {
  start_engine();
  as_if_started();

  auto reply = commands::screenpipe::screenpipe_health_detail(*manager_, app_);
  ASSERT_TRUE(reply);

  EXPECT_EQ(manager_->get_status(), Status::running());
  // Each status also goes out numbered; the plain events are checked here.
  std::vector<support::RecordedEvent> events;
  for (auto& event : sink_->events()) {
    if (event.name != "screenpipe-status-sequenced") events.push_back(std::move(event));
  }
  // The first of the three is the starting status sent by as_if_started(), so the checks on what
  // the health call sent begin at index 1.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].name, "screenpipe-status");
  EXPECT_EQ(events[1].payload, json::Json("Running"));
  EXPECT_EQ(events[2].name, "screenpipe-health-detail");

  EXPECT_EQ(keys_of(*reply),
            (std::vector<std::string>{"recording_started_at_ms", "disk_space_warning", "status",
                                      "status_code", "frame_status", "audio_status", "message",
                                      "verbose_instructions", "hd_capture"}));
  EXPECT_EQ((*reply)["status"], "healthy");
  EXPECT_EQ((*reply)["status_code"], 200);
  ASSERT_TRUE((*reply)["hd_capture"].is_object());
  // Size and first key together guard the shape of the nested record: a field added or dropped by
  // the engine or on the way through the supervisor fails here.
  EXPECT_EQ((*reply)["hd_capture"].size(), 32u);
  EXPECT_EQ(keys_of((*reply)["hd_capture"]).front(), "media_start_relative_ms");
  // Matching the process id shows that the record came from the engine this test started.
  EXPECT_EQ((*reply)["hd_capture"]["host_pid"], engine_.pid());
}

TEST_F(SupervisedEngine, TheHdStateNeedsTheRunsKey) {
  start_engine();
  auto state = commands::screenpipe::screenpipe_hd_state(*manager_);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(keys_of(*state),
            (std::vector<std::string>{"active", "intervalMs", "session", "elapsedSecs",
                                      "remainingSecs", "defaultMode", "meeting"}));
  EXPECT_EQ((*state)["active"], false);

  // A second manager on the same port has its own key, so the engine is reached but does not
  // accept the call.
  screenpipe::SupervisorServices services;
  services.config.port = port_;
  auto stranger = Manager::with_runtime({}, false, std::move(services));
  auto refused = commands::screenpipe::screenpipe_hd_state(*stranger);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Screenpipe API GET /capture/hd failed with 401 Unauthorized: unauthorized");

  // The engine's own log shows that both calls arrived, so the 401 came from the engine and not
  // from a check in the manager. Exactly two entries also means the refused call was not repeated.
  const auto requests = engine_.records("requests.jsonl");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["authorised"], true);
  EXPECT_EQ(requests[1]["authorised"], false);
}

TEST_F(SupervisedEngine, AnEngineThatNeverAnswersFailsAfterAboutTwoSeconds) {
  start_engine();
  as_if_started();
  manager_->set_status(app_, Status::running());
  // The hang is scripted only after start_engine() has returned, because that helper waits for the
  // engine to serve.
  engine_.script({{"hang", true}});

  const auto started = steady_clock::now();
  auto state = manager_->hd_state();
  const auto waited = steady_clock::now() - started;
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().starts_with("Screenpipe API request to /capture/hd failed: "))
      << state.error();
  // The local API's own two seconds: never sooner, and far short of the next longer limit a
  // call to the engine could have been given (the HD stop's 20 s), so a loaded machine
  // that wakes the caller late cannot pass for a wrong limit.
  EXPECT_GE(waited, milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(10));

  auto reply = commands::screenpipe::screenpipe_health_detail(*manager_, app_);
  ASSERT_TRUE(reply);
  // The process is still alive here, so a hanging engine is reported with the same status as one
  // that has gone.
  EXPECT_EQ((*reply)["status"], "unreachable");
  EXPECT_EQ(manager_->get_status(), Status::running()) << "the command restarts nothing";
  // The empty script ends the hang before the fixture is torn down.
  engine_.script(nlohmann::json::object());
}

TEST_F(SupervisedEngine, AStoppedEngineGivesTheUnreachableRecord) {
  start_engine();
  as_if_started();
  const int status = engine_.stop();
  // Both halves are needed: the exit code has meaning only when the process ended by itself and
  // not by a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << engine_.output();

  auto reply = commands::screenpipe::screenpipe_health_detail(*manager_, app_);
  ASSERT_TRUE(reply);
  // Comparing the whole text fixes the field order and the explicit nulls. The status_code 0 means
  // there was no HTTP answer, unlike a 503 from an engine that is up.
  EXPECT_EQ(json::dump_compact(*reply),
            R"({"recording_started_at_ms":null,"disk_space_warning":null,"status":"unreachable",)"
            R"("status_code":0,"frame_status":null,"audio_status":null,)"
            R"("message":"Local Screenpipe API is unreachable.","verbose_instructions":null,)"
            R"("hd_capture":null})");
  // An unreachable reading leaves a starting engine as starting; it is not taken as a failed
  // start.
  EXPECT_EQ(manager_->get_status(), Status::starting());
}

TEST_F(SupervisedEngine, ScriptedHealthAndHdFailuresReachTheSupervisor) {
  start_engine({{"health_status_code", 503},
                {"hd_status", "permission_denied"},
                {"hd_last_error", "screen capture denied"},
                {"software_encoder_approval_required", true}});
  as_if_started();
  auto reply = commands::screenpipe::screenpipe_health_detail(*manager_, app_);
  ASSERT_TRUE(reply);
  // A 503 is still an answer: the record carries that code and the HD details from the body, where
  // an engine that is gone would give 0 and null.
  EXPECT_EQ((*reply)["status_code"], 503);
  EXPECT_EQ((*reply)["hd_capture"]["status"], "permission_denied");
  EXPECT_EQ((*reply)["hd_capture"]["last_error"], "screen capture denied");
  EXPECT_EQ((*reply)["hd_capture"]["software_encoder_approval_required"], true);

  // Changes the behaviour of the engine already running, with no restart.
  engine_.script({{"hd_route_status", 409}});
  auto state = manager_->hd_state();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(),
            "Screenpipe API GET /capture/hd failed with 409 Conflict: scripted failure");

  // The scripted 600 differs on purpose from the 7200 seconds requested below, so the final check
  // shows that the remaining time comes from the engine's answer and is not echoed from the
  // request.
  engine_.script({{"hd_remaining_secs", 600}});
  auto started = manager_->local_api_hd_state(
      "POST", "/capture/hd/start",
      json::Json{{"allowSoftwareEncoder", false}, {"boundTo", "timer"}, {"durationSecs", 7200}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->active);
  EXPECT_EQ(started->remaining_secs, 600u);
}

TEST_F(SupervisedEngine, WhileRecordingItWritesRealH264ChunksAndRows) {
  // One-second chunks let the first video file appear soon after the start.
  start_engine({{"chunk_seconds", 1}});
  const auto db_path = support::CaptureDb::path_in(home());
  std::string chunk;
  const auto deadline = steady_clock::now() + std::chrono::seconds(30);
  while (chunk.empty() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(200));
    // Early rounds may run before the database or its table exists. The error text is thrown away
    // and the empty result keeps the loop going until the deadline.
    chunk = run_and_read("sqlite3 '" + db_path.string() +
                         "' \"SELECT file_path FROM video_chunks WHERE session_id='" + kSession +
                         "' ORDER BY id LIMIT 1\" 2>/dev/null");
  }
  ASSERT_FALSE(chunk.empty()) << engine_.output();
  // Cuts the newline sqlite3 prints: for "/a.mp4\n" the last other character is at index 5, so
  // everything from 6 on goes. Left in, it would break the quoted path in the ffprobe command.
  chunk.erase(chunk.find_last_not_of('\n') + 1);
  // The chunk must lie under the test's temporary home, which shows that the engine does not
  // record into the real one.
  EXPECT_TRUE(chunk.starts_with((home() / ".screenpipe" / "data").string())) << chunk;

  const auto codec = run_and_read(
      (support::fake_engine_runtime_dir() / "ffprobe").string() +
      " -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 '" + chunk + "'");
  // The csv=p=0 format prints the bare value without a section name, so the whole output is the
  // codec and a newline.
  EXPECT_EQ(codec, "h264\n");
  for (const char* table : {"frames", "ocr_text", "ui_events"}) {
    SCOPED_TRACE(table);
    const auto count =
        run_and_read("sqlite3 '" + db_path.string() + "' 'SELECT COUNT(*) FROM " + table + "'");
    // A failed query gives empty text, which atoi reads as 0, so it fails the check just as an
    // empty table does.
    EXPECT_GT(std::atoi(count.c_str()), 0);
  }
}

TEST_F(SupervisedEngine, ScriptedExitsAndOutput) {
  struct Case {
    nlohmann::json script;
    bool signalled;
    int code;  // exit code, or signal number
  };
  // Covers an exit without a scripted delay, a clean exit after 300 ms and an abort after 300 ms.
  const Case cases[] = {
      {{{"exit_code", 77}}, false, 77},
      {{{"exit_code", 0}, {"exit_after_ms", 300}}, false, 0},
      {{{"crash", true}, {"exit_after_ms", 300}}, true, SIGABRT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script.dump());
    engine_.script(c.script);
    // The runs share one engine object and one port, so each has to be seen to end before the next
    // start; the fatal assertion on the wait ensures that.
    engine_.start(port_, manager_->local_api_key());
    auto status = engine_.wait_for_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << engine_.output();
    // The wait status must be classified first, since the signal number and the exit code are each
    // valid only for their own kind of ending.
    if (c.signalled) {
      ASSERT_TRUE(WIFSIGNALED(*status));
      EXPECT_EQ(WTERMSIG(*status), c.code);
    } else {
      ASSERT_TRUE(WIFEXITED(*status));
      EXPECT_EQ(WEXITSTATUS(*status), c.code);
    }
  }

  engine_.script({{"stdout_lines", {"first line"}}, {"crlf", true}, {"invalid_utf8", true}});
  engine_.start(port_, manager_->local_api_key());
  ASSERT_TRUE(engine_.wait_until_serving());
  // The bytes ff fe are not valid UTF-8 and sit just before the CR LF. Finding them unchanged
  // shows that output is captured raw, without decoding or newline conversion.
  EXPECT_NE(engine_.output().find("first line\xff\xfe\r\n"), std::string::npos);
}

// Needs no fixture, since it inspects files and starts no engine.
TEST(FakeEngineRuntime, LooksLikeTheShippedFolder) {
  const auto runtime = support::fake_engine_runtime_dir();
  // The engine binary must be larger than 1 MiB (1,048,576 bytes), so a short wrapper script in
  // its place would fail.
  EXPECT_GT(std::filesystem::file_size(runtime / "screenpipe"), 1'048'576u);
  for (const char* tool : {"screenpipe", "ffmpeg", "ffprobe"}) {
    SCOPED_TRACE(tool);
    // access() returns 0 only when this user may execute the file, so a tool that is missing and
    // one without the execute permission both fail here.
    EXPECT_EQ(::access((runtime / tool).c_str(), X_OK), 0);
  }
}

}  // namespace
}  // namespace framewell
