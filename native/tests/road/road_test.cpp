// The whole road in the real window: the program as a worker runs it, started by
// WebKitWebDriver and driven through its page, with the stand-in capture engine as its child
// process and the stand-in workspace server and storage on loopback in this test.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "road/webdriver.h"
#include "road/workspace_model.h"
#include "support/fake_workspace_server.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace framewell::road {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
    quit_agent();
    // What the program logged stays with the pictures, for a failure's reader.
    std::error_code error;
    std::filesystem::create_directories(artifacts_, error);
    std::filesystem::copy_file(config_folder() / "recorder.log", artifacts_ / "recorder.log",
                               std::filesystem::copy_options::overwrite_existing, error);
    driver_.reset();
    // An engine the agent left behind (the agent was killed) must not outlive the test.
    for (pid_t pid : engine_pids()) ::kill(pid, SIGKILL);
  }

  // Starts the program under the driver and opens a session on its window.
  void start_agent() {
    session_.emplace(must(Session::open(*driver_, VELTO_RECORDER_ROAD_BIN, {"--automation"})));
    agent_pid_ = wait_for_agent_pid();
  }

  // Ends the program as the tray's Quit would not be reachable here: SIGTERM, then the
  // session. Nothing when no program runs.
  void quit_agent() {
    if (agent_pid_ > 0) ::kill(agent_pid_, SIGTERM);
    if (session_) session_->close();
    session_.reset();
    agent_pid_ = -1;
  }

  // Kills the program at once, as a crash or a power cut would.
  void kill_agent() {
    ASSERT_GT(agent_pid_, 0);
    ::kill(agent_pid_, SIGKILL);
    session_->abandon();
    session_.reset();
    agent_pid_ = -1;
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
  void click(std::string_view xpath) { must(session_->click(find(xpath))); }
  void type(std::string_view xpath, std::string_view text) {
    must(session_->type(find(xpath), text));
  }

  // Sign-in and the first-run screens, as a new worker passes them.
  void sign_in_and_pass_onboarding() {
    find(button("Sign In"));
    shot("sign-in");
    type(input_labelled("Workspace Email"), kWorkerEmail);
    type(input_labelled("Password"), "not-the-password");
    click(button("Sign In"));
    find(with_text("Invalid login credentials"));
    shot("sign-in-refused");
    type(input_labelled("Password"), kWorkerPassword);
    click(button("Sign In"));
    find(with_text("You're ready to get started."));
    shot("first-run");
    click(button("Take me in"));
  }

  // Declared first so it outlives the server that calls it.
  WorkspaceModel model_;
  test_support::FakeWorkspaceServer server_{{.port = ROAD_SERVER_PORT}};
  support::ScopedEnv runtime_{"VELTO_RUVUZEPIPE_RUNTIME_OVERRIDE", FAKE_ENGINE_RUNTIME_DIR};
  support::ScopedEnv engine_script_{"FAKE_ENGINE_SCRIPT", (home() / "fake-engine.json").string()};
  support::ScopedEnv engine_state_{"FAKE_ENGINE_STATE_DIR",
                                   (home() / "fake-engine-state").string()};
  support::ScopedEnv interval_{"VELTO_SYNC_INTERVAL_SECS", std::to_string(kSyncInterval.count())};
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

}  // namespace
}  // namespace framewell::road
