#include "run_setup.h"

#include <sys/utsname.h>
#include <unistd.h>

#include "cloud_logs/scope.h"
#include "observability/bridge.h"
#include "run_deep_link.h"
#include "sync/engine/state.h"

namespace framewell::run {
namespace {

constexpr std::string_view kOperatingSystem = "linux";

// The architecture the program was built for, named as the start line has always named
// it; the system's own name for anything else.
std::string architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  struct utsname names {};
  return ::uname(&names) == 0 ? names.machine : "unknown";
#endif
}

void install_logger(const SetupInputs& inputs, SetupSeams& seams) {
  std::call_once(observability::LOGGER_INIT, [&] {
    observability::LogBridgeInputs bridge;
    bridge.app_data_dir = inputs.app_data_dir;
    bridge.cloud_sink = [&seams](const std::filesystem::path& directory) {
      return seams.start_cloud_log_sink(directory);
    };
    bridge.report_event = inputs.report_event;
    bridge.redact = inputs.redact;
    observability::init_log_bridge(bridge);
  });
  for (const std::string& secret : inputs.secrets) cloud_logs::remember_secret(secret);
}

}  // namespace

std::string start_line() {
  return fmt::format("Recorder starting: version={} os={} arch={} pid={}", APP_VERSION,
                     kOperatingSystem, architecture(), ::getpid());
}

Result<SetupOutcome> setup(const SetupInputs& inputs, SetupSeams& seams) {
  // 1, 2: the logger first, so everything below, failures included, reaches its outputs.
  install_logger(inputs, seams);
  observability::log_info(START_LINE_TARGET, "{}", start_line());

  // 5 before 3: only the engine binary this agent starts may be killed from the pid file.
  auto paths = runtime::RecorderRuntimePaths::resolve(inputs.runtime_location);
  if (!paths) return fail(std::move(paths.error()));

  // 3, 4
  seams.cleanup_orphaned_engine(paths->screenpipe);
  sync::PersistedSyncState persisted = sync::state::load();

  // 6 to 9: the managed state, in the order the commands expect to find it.
  seams.register_engine_manager(*paths, inputs.flags.software_encoder_fallback);
  runtime::DependencyState dependencies(*paths);
  seams.register_dependency_state(dependencies);
  auto clock_in = std::make_shared<commands::workspace::WorkspaceClockIn>();
  seams.register_workspace_clock_in(clock_in);
  seams.register_sync_manager(
      sync::SyncManager::with_runtime(std::move(persisted), *paths, inputs.engine_services));

  // 10, 11
  if (auto tray = seams.setup_tray(); !tray) return fail(std::move(tray.error()));
  if (!inputs.flags.close_to_tray_disabled && !seams.attach_close_to_tray()) {
    return fail("Main window not found");
  }

  // 12: runs beside the page's start-up; only the status channel is shared.
  SetupOutcome outcome;
  outcome.dependency_check =
      runtime::spawn_startup_dependency_check(inputs.events, std::move(dependencies));

  // 13: at launch only the clock-in store is tried; the page is not there to take a
  // sign-in callback yet.
  if (auto links = seams.launch_deep_links()) {
    for (const std::string& link : *links) {
      if (store_clock_in(*clock_in, link)) {
        observability::log_info(DEEP_LINK_LOG_TARGET,
                                "Workspace clock-in request stored from launch link (url_len={})",
                                link.size());
      }
    }
  }

  // 14
  seams.subscribe_deep_links(
      [clock_in, events = inputs.events, windows = inputs.windows](std::string_view notification) {
        on_deep_link(DeepLinkTargets{*clock_in, *events, *windows}, notification);
      });
  return outcome;
}

}  // namespace framewell::run
