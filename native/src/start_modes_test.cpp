// Started with umask 000, the agent leaves nothing of its own or of the capture engine's
// data that group or others can write: every folder and file its first start and its first
// recording make gets its mode set outright. The start runs in a child process, the only
// one whose umask changes; the test then walks what it left.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files/fs.h"
#include "cloud_logs/delivery/startup.h"
#include "cloud_logs/redaction.h"
#include "platform/components/store.h"
#include "run_setup.h"
#include "screenpipe/process/child.h"
#include "screenpipe/process/process.h"
#include "support/recording_event_sink.h"
#include "support/recording_windows.h"
#include "support/runtime_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "sync/engine/state.h"
#include "sync/media/upload_state.h"
#include "sync/session/health.h"
#include "sync/telemetry/collect.h"
#include "sync/telemetry/queue.h"

namespace framewell::run {
namespace {

namespace stdfs = std::filesystem;

// The program's own seams where they make files (the cloud log sink); the shell's steps,
// which make none, do nothing.
class FileSeams final : public SetupSeams {
 public:
  Result<std::shared_ptr<observability::Dispatcher>> start_cloud_log_sink(
      const stdfs::path& app_data_dir) override {
    auto logging = cloud_logs::init(app_data_dir);
    if (!logging) return fail(std::move(logging.error()));
    cloud_logging = std::move(*logging);
    return std::shared_ptr<observability::Dispatcher>(cloud_logging->sink());
  }
  void cleanup_orphaned_engine(const stdfs::path&) override {}
  void register_engine_manager(runtime::RecorderRuntimePaths, bool) override {}
  void register_dependency_state(runtime::DependencyState) override {}
  void register_workspace_clock_in(
      std::shared_ptr<commands::workspace::WorkspaceClockIn>) override {}
  void register_sync_manager(std::shared_ptr<sync::SyncManager>) override {}
  Result<void> setup_tray() override { return {}; }
  bool attach_close_to_tray() override { return true; }
  std::optional<std::vector<std::string>> launch_deep_links() override { return std::nullopt; }
  void subscribe_deep_links(std::function<void(std::string_view)>) override {}

  std::optional<cloud_logs::CloudLogging> cloud_logging;
};

// The start-up hook, then what the first recording writes: the engine's pid file, the
// session file, the sync, upload and telemetry state, a saved setting and, last (the
// agent's own code makes the engine's folder first), the engine itself writing its data.
// Empty when every step went through, else the failed step's text.
std::string first_start_and_recording(const stdfs::path& app_dir) {
  FileSeams seams;
  SetupInputs inputs;
  inputs.app_data_dir = [app_dir] { return std::optional<stdfs::path>(app_dir); };
  inputs.redact = cloud_logs::redact::redact_message;
  inputs.runtime_location.resource_path = [](const stdfs::path&) {
    return Result<stdfs::path>(fail("no bundle resources in tests"));
  };
  inputs.events = std::make_shared<support::RecordingEventSink>();
  inputs.windows = std::make_shared<support::RecordingWindows>();
  auto started = setup(inputs, seams);
  if (!started) return "setup: " + started.error();

  if (auto written = screenpipe::process::write_pid_file(4242); !written) {
    return "pid file: " + written.error();
  }
  sync::session_health::StoredSession session;
  session.user_id = "user";
  session.manifest.session_id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  session.manifest.started_at = "2026-01-01T00:00:00Z";
  if (auto saved = sync::session_health::save(session); !saved) return "session: " + saved.error();
  if (auto saved = sync::state::save(sync::PersistedSyncState{}); !saved) {
    return "sync state: " + saved.error();
  }
  auto uploads = sync::media_state::RecordingUploadState::load();
  if (!uploads) return "upload state: " + uploads.error();
  if (auto saved = uploads->save(); !saved) return "upload state: " + saved.error();
  auto queue = sync::telemetry::TelemetryQueue::load();
  if (auto saved = queue.save(); !saved) return "telemetry queue: " + saved.error();
  (void)sync::telemetry::recorder_volume();
  auto settings = platform::components::store::store_path("settings.json");
  if (!settings) return settings.error();
  platform::components::store::KeyValueStore store("settings.json", *settings,
                                                   json::Json::object());
  store.set("closeToTray", true);
  if (auto saved = store.save(); !saved) return "settings: " + saved.error();
  // The engine as the supervisor starts it: what it writes gets the mode it asks for, less
  // the umask it inherits.
  const auto home = fs::home_dir();
  if (!home) return home.error();
  screenpipe::ChildPipes pipes;
  auto engine = screenpipe::EngineChild::spawn(
      "/bin/sh",
      std::vector<std::string>{
          "-c",
          "mkdir -p \"$HOME/.screenpipe/data\" && : > \"$HOME/.screenpipe/data/monitor.mp4\""},
      std::vector<std::string>{"HOME=" + home->string()}, pipes);
  if (!engine) return "engine: " + engine.error();
  ::close(pipes.stdout_fd);
  ::close(pipes.stderr_fd);
  if (auto ended = engine->wait_for(std::chrono::seconds(60)); !ended || !*ended) {
    return "the engine did not end";
  }

  // Stopped, so the log queue's database is made before the walk.
  seams.cloud_logging->stop();
  return {};
}

class StartModes : public support::TempHomeTest {
 protected:
  stdfs::path app_dir() const { return config_dir() / "velto-framewell"; }
};

TEST_F(StartModes, UnderUmaskZeroNothingOfOursOrTheEnginesIsWritableByOthers) {
  const stdfs::path runtime_root = home() / "runtime";
  support::write_passing_runtime(runtime_root / "screenpipe-runtime");
  support::ScopedEnv runtime_override(std::string(runtime::RUNTIME_OVERRIDE_VARIABLE),
                                      runtime_root.string());

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::umask(0);
    const std::string failure = first_start_and_recording(app_dir());
    (void)!::write(report[1], failure.data(), failure.size());
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(report[1]);
  std::string failure;
  char buffer[512];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
    failure.append(buffer, got);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << failure;

  // What the steps made, so a step that quietly made nothing cannot pass the walk. (The file
  // log, recorder.log, is walked when there: the logger is installed once per process, by
  // the first test of the program that starts up.)
  const stdfs::path screenpipe = home() / ".screenpipe";
  struct Made {
    stdfs::path path;
    // Exact mode for our folders; files need only be closed to group and other writes.
    std::optional<mode_t> mode;
  };
  const Made made[] = {
      {config_dir(), 0700},
      {app_dir(), 0700},
      {app_dir() / std::string(cloud_logs::kQueueFileName), std::nullopt},
      {app_dir() / "screenpipe.pid", std::nullopt},
      {app_dir() / "settings.json", std::nullopt},
      {screenpipe, 0700},
      {screenpipe / "recording-sessions", 0700},
      {screenpipe / "recording-sessions" / "3f2504e0-4f89-41d3-9a0c-0305e82c3301.json",
       std::nullopt},
      {screenpipe / "velto-sync-state.json", std::nullopt},
      {screenpipe / "velto-recording-upload-state.json", std::nullopt},
      {screenpipe / "velto-telemetry-queue.json", std::nullopt},
      {screenpipe / "data", 0700},
      {screenpipe / "data" / "monitor.mp4", std::nullopt},
  };
  for (const auto& [path, mode] : made) {
    SCOPED_TRACE(path.string());
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << "was not made";
    if (mode) {
      EXPECT_EQ(info.st_mode & 07777, *mode);
    }
  }

  std::vector<std::string> open_to_others;
  std::size_t walked = 0;
  const auto look_at = [&](const stdfs::path& path) {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    ++walked;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      open_to_others.push_back(fmt::format("{} {:o}", path.string(), info.st_mode & 07777));
    }
  };
  for (const stdfs::path& top : {config_dir(), screenpipe}) {
    look_at(top);
    for (const auto& entry : stdfs::recursive_directory_iterator(top)) look_at(entry.path());
  }
  EXPECT_GE(walked, std::size(made));
  EXPECT_TRUE(open_to_others.empty()) << testing::PrintToString(open_to_others);
}

}  // namespace
}  // namespace framewell::run
