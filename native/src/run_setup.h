// The setup hook: what the agent does once, on the main thread, when the window event loop
// is ready. It installs the logger, writes the start line, clears up an engine left by an
// earlier run, creates the long-lived services and registers them in the shell's registry,
// builds the tray, attaches the close-to-tray hook, starts the runtime dependency check,
// hands the launch links to the clock-in store and subscribes to later links. Nothing else
// starts at launch: sync and capture wait for the page.
//
// A failing step ends the hook at once with its text; what was registered before stays
// registered. Because the logger and the start line come first, the file log and the cloud
// sink hold the start line even when a later step fails.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/version.h"
#include "commands/workspace_clock_in.h"
#include "observability/log.h"
#include "platform/events.h"
#include "platform/window.h"
#include "runtime/dependencies.h"
#include "runtime/paths.h"
#include "sync/engine/mod.h"

namespace framewell::run {

inline constexpr std::string_view START_LINE_TARGET = "framewell_poc_lib";
inline constexpr std::string_view APP_VERSION = PROGRAM_VERSION;

// The record of two flags that start-up captured for the hook.
struct SetupFlags {
  // Always off in this program.
  bool software_encoder_fallback = false;
  bool close_to_tray_disabled = false;
};

// The steps whose subsystems live elsewhere: the shell's registry, tray, window and
// deep-link component, the capture engine supervisor and the cloud-log start-up. The
// application passes the real ones; tests pass a recording fake.
class SetupSeams {
 public:
  virtual ~SetupSeams() = default;

  // Step 1, the logger's third output: the cloud log sink started in the application data
  // directory (cloud_logs::init), or why it could not start.
  virtual Result<std::shared_ptr<observability::Dispatcher>> start_cloud_log_sink(
      const std::filesystem::path& app_data_dir) = 0;
  // Step 3: stops a capture engine an earlier run left behind, when it runs `engine_binary`
  // (screenpipe::Manager::cleanup_orphaned_process). Cannot fail.
  virtual void cleanup_orphaned_engine(const std::filesystem::path& engine_binary) = 0;
  // Step 6: builds screenpipe::Manager::with_runtime from these and registers it.
  virtual void register_engine_manager(runtime::RecorderRuntimePaths paths,
                                       bool software_encoder_fallback) = 0;
  // Steps 7 to 9: the shell's registry of managed state, one value per type.
  virtual void register_dependency_state(runtime::DependencyState state) = 0;
  virtual void register_workspace_clock_in(
      std::shared_ptr<commands::workspace::WorkspaceClockIn> pending) = 0;
  virtual void register_sync_manager(std::shared_ptr<sync::SyncManager> manager) = 0;
  // Step 10: the status-bar tray (tray::setup_tray); "no default icon" or the shell's error.
  virtual Result<void> setup_tray() = 0;
  // Step 11: attaches run::on_close_requested to the window "main"; false when there is
  // no such window.
  virtual bool attach_close_to_tray() = 0;
  // Step 13: the links the program was opened with; nothing when the deep-link component
  // has no list or fails.
  virtual std::optional<std::vector<std::string>> launch_deep_links() = 0;
  // Step 14: every later "deep-link://new-url" notification goes to `handler`.
  virtual void subscribe_deep_links(std::function<void(std::string_view notification)> handler) = 0;
};

struct SetupInputs {
  SetupFlags flags;
  // The application data directory (screenpipe::process::app_data_dir).
  std::function<std::optional<std::filesystem::path>()> app_data_dir;
  // Errors and warnings for the crash-report service; empty while crash reporting is off.
  std::function<void(const observability::Record&)> report_event;
  // Keys known before the logger existed (the crash-report DSN's), remembered as secrets
  // once it does.
  std::vector<std::string> secrets;
  // The masking the cloud sink applies; the file log applies it too.
  observability::Redact redact;
  // The bundle's resource lookup and external executables, for the runtime folder.
  runtime::RuntimeLocation runtime_location;
  std::shared_ptr<platform::EventSink> events;
  std::shared_ptr<platform::Windows> windows;
  sync::EngineServices engine_services;
};

// What the hook leaves running that the application owns: the dependency check, stopped
// and joined when this goes.
struct SetupOutcome {
  std::jthread dependency_check;
};

// "Recorder starting: version=11.4.0 os=<os> arch=<arch> pid=<pid>".
std::string start_line();

// Runs the hook's steps in order; the error is the failing step's text.
Result<SetupOutcome> setup(const SetupInputs& inputs, SetupSeams& seams);

}  // namespace framewell::run
