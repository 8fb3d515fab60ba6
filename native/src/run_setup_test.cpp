#include "run_setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files/fs.h"
#include "cloud_logs/redaction.h"
#include "support/recording_event_sink.h"
#include "support/recording_windows.h"
#include "support/runtime_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace framewell::run {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Clock-in links carry a token, a user and a team.
constexpr const char* kClockInA =
    "velto-recorder://clock-in?token=first-token-123&user_id=3f2504e0-4f89-41d3-9a0c-0305e82c3301"
    "&team_id=6ba7b810-9dad-41d1-80b4-00c04fd430c8";
constexpr const char* kClockInB =
    "velto-recorder://clock-in?token=second-token-456&user_id=3f2504e0-4f89-41d3-9a0c-0305e82c3301"
    "&team_id=6ba7b810-9dad-41d1-80b4-00c04fd430c8";
constexpr const char* kSignIn =
    "velto-recorder://callback?access_token=a&refresh_token=r&expires_at=1&user_id=u&state=s";

// Keeps every record the cloud sink would receive.
class RecordingSink final : public observability::Dispatcher {
 public:
  bool enabled(observability::Level, std::string_view) const override { return true; }
  void log(const observability::Record& record) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(record.message);
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

// The seams of the steps other subsystems provide, recording the order they run in.
class RecordingSeams final : public SetupSeams {
 public:
  Result<std::shared_ptr<observability::Dispatcher>> start_cloud_log_sink(
      const stdfs::path&) override {
    steps.push_back("cloud log sink");
    return sink;
  }
  void cleanup_orphaned_engine(const std::filesystem::path& engine_binary) override {
    steps.push_back("orphan cleanup");
    orphan_engine_binary = engine_binary;
  }
  void register_engine_manager(runtime::RecorderRuntimePaths paths, bool fallback) override {
    steps.push_back("engine manager");
    engine_paths = std::move(paths);
    software_encoder_fallback = fallback;
  }
  void register_dependency_state(runtime::DependencyState state) override {
    steps.push_back("dependency state");
    dependencies.emplace(std::move(state));
  }
  void register_workspace_clock_in(
      std::shared_ptr<commands::workspace::WorkspaceClockIn> pending) override {
    steps.push_back("workspace clock-in");
    clock_in = std::move(pending);
  }
  void register_sync_manager(std::shared_ptr<sync::SyncManager> manager) override {
    steps.push_back("sync manager");
    sync_manager = std::move(manager);
  }
  Result<void> setup_tray() override {
    steps.push_back("tray");
    return tray_result;
  }
  bool attach_close_to_tray() override {
    steps.push_back("close to tray");
    return has_main_window;
  }
  std::optional<std::vector<std::string>> launch_deep_links() override {
    steps.push_back("launch links");
    return launch_links;
  }
  void subscribe_deep_links(std::function<void(std::string_view)> handler) override {
    steps.push_back("subscribe links");
    deep_link_handler = std::move(handler);
  }

  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  Result<void> tray_result;
  bool has_main_window = true;
  std::optional<std::vector<std::string>> launch_links;

  std::vector<std::string> steps;
  std::optional<runtime::RecorderRuntimePaths> engine_paths;
  std::filesystem::path orphan_engine_binary;
  bool software_encoder_fallback = true;
  std::optional<runtime::DependencyState> dependencies;
  std::shared_ptr<commands::workspace::WorkspaceClockIn> clock_in;
  std::shared_ptr<sync::SyncManager> sync_manager;
  std::function<void(std::string_view)> deep_link_handler;
};

const std::vector<std::string> kAllSteps = {
    "cloud log sink", "orphan cleanup", "engine manager", "dependency state", "workspace clock-in",
    "sync manager",   "tray",           "close to tray",  "launch links",     "subscribe links"};

class SetupHookTest : public support::TempHomeTest {
 protected:
  SetupHookTest()
      : runtime_root_(home() / "runtime"),
        override_(std::string(runtime::RUNTIME_OVERRIDE_VARIABLE), runtime_root_.string()) {
    support::write_passing_runtime(runtime_root_ / "screenpipe-runtime");
  }

  SetupInputs inputs() {
    SetupInputs in;
    in.app_data_dir = [dir = app_dir()] { return std::optional<stdfs::path>(dir); };
    in.redact = cloud_logs::redact::redact_message;
    in.runtime_location.resource_path = [](const stdfs::path&) {
      return Result<stdfs::path>(fail("no bundle resources in tests"));
    };
    in.events = events;
    in.windows = windows;
    return in;
  }
  stdfs::path app_dir() const { return config_dir() / "velto-framewell"; }

  stdfs::path runtime_root_;
  support::ScopedEnv override_;
  std::shared_ptr<support::RecordingEventSink> events =
      std::make_shared<support::RecordingEventSink>();
  std::shared_ptr<support::RecordingWindows> windows =
      std::make_shared<support::RecordingWindows>();
};

// The logger is installed once per process, into the first hook's home: this test reads
// that file, so it runs first in its binary (ctest gives each test a process of its own).
TEST_F(SetupHookTest, StartLineLoggerOnceAndTheLaunchClockInBeforeAnyCommand) {
  RecordingSeams seams;
  seams.launch_links = std::vector<std::string>{kClockInA, kSignIn, kClockInB};
  auto outcome = setup(inputs(), seams);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(seams.steps, kAllSteps);

  // The managed state, built from the resolved runtime folder (its subfolder).
  const auto expected_paths =
      runtime::RecorderRuntimePaths::at_root(runtime_root_ / "screenpipe-runtime");
  EXPECT_EQ(seams.engine_paths, expected_paths);
  // Only the engine this agent starts is killed from the pid file.
  EXPECT_EQ(seams.orphan_engine_binary, expected_paths.screenpipe);
  EXPECT_FALSE(seams.software_encoder_fallback);
  ASSERT_TRUE(seams.dependencies.has_value());
  EXPECT_EQ(seams.dependencies->paths(), expected_paths);
  ASSERT_TRUE(seams.sync_manager);
  EXPECT_EQ(seams.sync_manager->engine->runtime_paths, expected_paths);

  // The later clock-in link replaced the earlier one; the sign-in callback was not acted on.
  auto waiting = commands::workspace::take_workspace_clock_in(*seams.clock_in);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ((*waiting)["token"], "second-token-456");
  EXPECT_EQ(events->count("velto-login-callback"), 0u);

  // The dependency check runs on: Checking first, then Ready.
  EXPECT_EQ(seams.dependencies->wait_until_checked(), runtime::DependencyStatus::ready());
  outcome->dependency_check.join();
  const auto statuses = events->events();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].payload, "Checking");
  EXPECT_EQ(statuses[1].payload, "Ready");

  // Links opened later reach the page.
  seams.deep_link_handler(R"([")" + std::string(kClockInA) + R"("])");
  EXPECT_EQ(events->count("workspace-clock-in"), 1u);

  // The start line is the file log's first line and reached the cloud sink.
  const std::string expected_line =
      fmt::format("Recorder starting: version=11.4.0 os=linux arch=x86_64 pid={}", ::getpid());
  auto file = fs::read_file(app_dir() / "recorder.log");
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_TRUE(file->starts_with("[")) << *file;
  EXPECT_NE(file->find("][framewell_poc_lib][INFO] " + expected_line + "\n"), std::string::npos)
      << *file;
  EXPECT_EQ(seams.sink->messages().front(), expected_line);

  // The file log masks what the cloud sink masks.
  observability::log_warn("framewell_poc_lib", "sent Authorization: Bearer abcdefghijklmnop");
  file = fs::read_file(app_dir() / "recorder.log");
  EXPECT_EQ(file->find("abcdefghijklmnop"), std::string::npos) << *file;
  EXPECT_NE(file->find("[REDACTED]"), std::string::npos) << *file;

  // With the logger installed, a second run of the hook installs nothing new, and its start
  // line still goes to the same outputs.
  RecordingSeams again;
  auto second = setup(inputs(), again);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(again.steps.front(), "orphan cleanup");
  const auto delivered = seams.sink->messages();
  EXPECT_EQ(std::count(delivered.begin(), delivered.end(), expected_line), 2);
}

TEST_F(SetupHookTest, AFailingStepEndsTheHookWithItsText) {
  struct Case {
    const char* name;
    std::function<void(RecordingSeams&, SetupInputs&)> arrange;
    const char* error;
    std::size_t steps_run;  // of kAllSteps, the cloud sink step left out
  };
  const Case cases[] = {
      {"the runtime folder cannot be resolved",
       [](RecordingSeams&, SetupInputs&) {
         ::setenv("VELTO_RUVUZEPIPE_RUNTIME_OVERRIDE", "rel", 1);
       },
       // Without the runtime folder there is no engine binary to recognise an orphan by.
       "VELTO_RUVUZEPIPE_RUNTIME_OVERRIDE must be an absolute path, got rel", 0},
      {"no default icon for the tray",
       [](RecordingSeams& seams, SetupInputs&) { seams.tray_result = fail("no default icon"); },
       "no default icon", 6},
      {"close-to-tray on and no window main",
       [](RecordingSeams& seams, SetupInputs&) { seams.has_main_window = false; },
       "Main window not found", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedEnv restore(std::string(runtime::RUNTIME_OVERRIDE_VARIABLE),
                               runtime_root_.string());
    RecordingSeams seams;
    SetupInputs in = inputs();
    c.arrange(seams, in);
    auto outcome = setup(in, seams);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.error);
    // The logger may have been installed by an earlier test; compare the later steps.
    std::vector<std::string> ran = seams.steps;
    std::erase(ran, "cloud log sink");
    EXPECT_EQ(ran,
              std::vector<std::string>(kAllSteps.begin() + 1, kAllSteps.begin() + 1 + c.steps_run));
  }
}

TEST_F(SetupHookTest, WithCloseToTrayOffAMissingWindowDoesNotMatter) {
  RecordingSeams seams;
  seams.has_main_window = false;
  SetupInputs in = inputs();
  in.flags.close_to_tray_disabled = true;
  auto outcome = setup(in, seams);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(std::count(seams.steps.begin(), seams.steps.end(), "close to tray"), 0);
  EXPECT_EQ(seams.steps.back(), "subscribe links");
}

}  // namespace
}  // namespace framewell::run
