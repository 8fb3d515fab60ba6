#include "lib.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

#include "app/runtime_settings.h"
#include "app/startup_switches.h"
#include "app/supervisor_services.h"
#include "app/tray_menu.h"
#include "base/files/fs.h"
#include "base/files/state_file.h"
#include "base/standard_error.h"
#include "cloud_logs/delivery/startup.h"
#include "cloud_logs/redaction.h"
#include "commands/dispatcher.h"
#include "diagnostics/phases.h"
#include "observability/log.h"
#include "platform/components/components.h"
#include "platform/components/updater.h"
#include "platform/crash_reporting/client.h"
#include "platform/deep_links.h"
#include "platform/notifications.h"
#include "platform/permissions.h"
#include "run_setup.h"
#include "runtime/paths.h"
#include "screenpipe/manager.h"
#include "screenpipe/process/process.h"
#include "sync/telemetry/displays.h"
#include "threads/executor.h"

namespace framewell::run {

namespace {

constexpr std::size_t kStartupThreadStack = 8 * 1024 * 1024;
// How long a failed start-up waits for its crash report to leave.
constexpr std::chrono::seconds kFatalFlushLimit{2};
// How long the exit waits for the engine stop of a quit under way (a second ending signal
// ends the loop during it). The stop's own limits add up to less: 20 s for the engine to
// end its recording, 3 s after that, 3 s for the kill; only a wait for the launch lock held
// by a start can take longer.
constexpr std::chrono::seconds kQuitStopLimit{30};
// How long the exit waits for diagnostics work whose phase has already answered. Asked to
// stop, such work ends at its next check; what waits on something that cannot be cut short
// ends with the process.
constexpr std::chrono::seconds kPhaseWorkerLimit{2};

struct ContextJob {
  const ContextBuilder* build = nullptr;
  const platform::shell::EmbeddedAssetTable* page = nullptr;
  std::optional<ApplicationContext> context;
  std::string failure;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = (*job->build)(*job->page);
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

// The page's local storage lives with the program's other data. WebKit would make the
// folders with its default mode, readable by everyone; the page's storage holds the session,
// so both are made owner-only first, and narrowed when an earlier run left them wider.
std::filesystem::path web_data_directory() {
  auto config = fs::config_dir();
  if (!config) return {};
  const auto app_data = *config / "velto-framewell";
  const auto web_data = app_data / "webview";
  for (const auto& folder : {app_data, web_data}) {
    if (auto private_folder = fs::make_owner_only_dir(folder); !private_folder) {
      observability::log_warn("framewell_poc_lib", "Could not make {} owner-only: {}",
                              folder.string(), private_folder.error());
    }
  }
  return web_data;
}

// What the setup hook leaves behind for the commands and the exit.
struct Program {
  commands::CommandServices services;
  platform::DeepLinkInbox deep_links;
  std::optional<cloud_logs::CloudLogging> cloud_logging;
  std::unique_ptr<platform::tray::Tray> tray;
  SetupOutcome outcome;
  // Made once the setup hook has registered every service; until then nothing is taken.
  std::unique_ptr<commands::Dispatcher> dispatcher;
  // Requested by the exit run event: commands still waiting on the network give up.
  std::stop_source shutdown;
};

// The setup hook's steps that belong to the shell, the supervisor and the cloud log.
class ProgramSeams final : public SetupSeams {
 public:
  ProgramSeams(Program& program, platform::shell::Shell& shell, const ApplicationContext& context,
               std::shared_ptr<tray::Quits> quits)
      : program_(program), shell_(shell), context_(context), quits_(std::move(quits)) {}

  Result<std::shared_ptr<observability::Dispatcher>> start_cloud_log_sink(
      const std::filesystem::path& app_data_dir) override {
    auto logging = cloud_logs::init(app_data_dir);
    if (!logging) return fail(std::move(logging.error()));
    program_.cloud_logging = std::move(*logging);
    return std::shared_ptr<observability::Dispatcher>(program_.cloud_logging->sink());
  }

  void cleanup_orphaned_engine(const std::filesystem::path& engine_binary) override {
    screenpipe::Manager::cleanup_orphaned_process(engine_binary);
  }

  void register_engine_manager(runtime::RecorderRuntimePaths paths,
                               bool software_encoder_fallback) override {
    auto services =
        app::supervisor_services(program_.services.notifier, program_.services.permissions,
                                 [&program = program_] { return program.services.sync; });
    program_.services.manager = screenpipe::Manager::with_runtime(
        std::move(paths), software_encoder_fallback, std::move(services));
  }

  void register_dependency_state(runtime::DependencyState state) override {
    program_.services.dependencies = std::make_shared<runtime::DependencyState>(std::move(state));
  }
  void register_workspace_clock_in(
      std::shared_ptr<commands::workspace::WorkspaceClockIn> pending) override {
    program_.services.clock_in = std::move(pending);
  }
  void register_sync_manager(std::shared_ptr<sync::SyncManager> manager) override {
    program_.services.sync = std::move(manager);
  }

  Result<void> setup_tray() override {
    auto built = tray::setup_tray(shell_, context_, quits_);
    if (!built) return fail(std::move(built.error()));
    program_.tray = std::move(*built);
    return {};
  }

  bool attach_close_to_tray() override {
    if (!shell_.get_window(platform::MAIN_WINDOW_LABEL)) return false;
    shell_.attach_close_to_tray();
    return true;
  }

  std::optional<std::vector<std::string>> launch_deep_links() override {
    return program_.deep_links.launch_links();
  }
  void subscribe_deep_links(std::function<void(std::string_view)> handler) override {
    program_.deep_links.subscribe(std::move(handler));
  }

 private:
  Program& program_;
  platform::shell::Shell& shell_;
  const ApplicationContext& context_;
  std::shared_ptr<tray::Quits> quits_;
};

// What the page's components need of the live shell, and the worker that runs an update's
// download and install off the main loop.
class ShellComponentHost final : public platform::components::ComponentHost {
 public:
  explicit ShellComponentHost(platform::shell::Shell& shell) : shell_(shell) {}

  Result<std::uint64_t> listen(std::string_view event, std::string_view) override {
    return shell_.listeners().listen(std::string(event));
  }
  Result<void> unlisten(std::string_view event, std::uint64_t id) override {
    shell_.listeners().unlisten(std::string(event), id);
    return {};
  }
  void exit(int code) override { shell_.exit(code); }
  // The loop ends as for an exit; then the program execs itself.
  Result<void> restart() override {
    restart_requested_ = true;
    shell_.exit(0);
    return {};
  }
  bool restart_requested() const { return restart_requested_; }

  platform::EventSink& events() override { return shell_; }
  void run_slow(SlowJob job) override {
    // Only the shell's main thread hands jobs over, and it also stops the worker, so a job
    // is either queued or finds the worker stopped.
    if (stopped_) {
      std::stop_source stopped;
      stopped.request_stop();
      return job(stopped.get_token());
    }
    worker_.post("update download", std::move(job));
  }
  // At shutdown: cancels the download in flight and waits for the worker.
  void stop_worker() {
    stopped_ = true;
    worker_.stop();
  }

 private:
  platform::shell::Shell& shell_;
  std::atomic<bool> restart_requested_{false};
  std::atomic<bool> stopped_{false};
  threads::Executor worker_{"updater"};
};

// Replaces this process with a new run of the program installed at `executable`. The path
// was taken at start: after an update swapped the application folder, /proc/self/exe names
// the removed old copy.
void restart_program(const Result<std::filesystem::path>& executable) {
  if (!executable) {
    standard_error::print_line("Restart failed: {}", executable.error());
    return;
  }
  const std::string path = executable->string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  observability::flush();
  std::fflush(nullptr);
  ::execv(path.c_str(), argv);
  standard_error::print_line("Restart failed: {}", std::strerror(errno));
}

// The crash-report keys, hidden in every log line once the logger exists.
std::vector<std::string> crash_report_secrets(
    const crash_reporting::CrashReportSettings& settings) {
  std::vector<std::string> secrets{settings.dsn.public_key};
  if (settings.dsn.secret_key) secrets.push_back(*settings.dsn.secret_key);
  return secrets;
}

// The engine's runtime folder travels beside the executable.
runtime::RuntimeLocation runtime_location(const ApplicationContext& context) {
  runtime::RuntimeLocation location;
  location.resource_path =
      [](const std::filesystem::path& relative) -> Result<std::filesystem::path> {
    auto executable = runtime::current_executable();
    if (!executable) return fail(std::move(executable.error()));
    return executable->parent_path() / relative;
  };
  location.external_executables = context.external_bin;
  return location;
}

// The page's command to the dispatcher; its JSON text back to the page as a value.
bool dispatch(Program& program, platform::shell::Invocation& call) {
  if (!program.dispatcher || commands::find_command(call.name) == nullptr) return false;
  return program.dispatcher->dispatch(
      call.name, std::move(call.args), [reply = call.reply](commands::CommandResult result) {
        if (!result) return reply(fail(std::move(result.error())));
        auto value = json::parse_strict_ordered(*result);
        if (!value) return reply(fail("Command reply is not JSON: {}", value.error()));
        reply(std::move(*value));
      });
}

}  // namespace

ApplicationContext build_context_on_startup_thread(const platform::shell::EmbeddedAssetTable& page,
                                                   crash_reporting::CrashReporter* reporter,
                                                   const ContextBuilder& build) {
  // Start-up stops here: the line on standard error, the same text as a crash report.
  auto stop = [reporter](const std::string& message) {
    standard_error::print_line(std::string_view(message));
    if (reporter != nullptr) {
      reporter->capture_fatal(message);
      reporter->flush(kFatalFlushLimit);
    }
    std::exit(101);
  };
  ContextJob job;
  job.build = &build;
  job.page = &page;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStartupThreadStack);
  pthread_t thread;
  int created = pthread_create(&thread, &attributes, &build_context, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    stop(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(created)));
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    stop(
        fmt::format("The generated application context panicked during creation: {}", job.failure));
  }
  return std::move(*job.context);
}

int start(const platform::shell::EmbeddedAssetTable& page, StartOptions options) {
  // First of all, so that a failure anywhere below is reported.
  std::shared_ptr<crash_reporting::CrashReporter> reporter =
      crash_reporting::start_from_environment(cloud_logs::redact::redact_message,
                                              options.build.crash_reports);
  const bool close_to_tray_disabled = app::close_to_tray_disabled_from_environment();

  ApplicationContext context = build_context_on_startup_thread(
      page, reporter.get(), [&options](const platform::shell::EmbeddedAssetTable& assets) {
        return inner(assets, options.build);
      });
  // Taken before anything can replace the application folder; the restart runs it.
  const auto executable = runtime::current_executable();

  platform::shell::ShellConfig config;
  config.identifier = options.identifier.empty() ? context.identifier : options.identifier;
  config.product_name = context.product_name;
  config.window = context.window;
  config.content_security_policy = context.content_security_policy;
  config.assets = context.assets;
  config.window_icon = context.default_window_icon;
  // Without close-to-tray there is no single-instance guard either.
  config.single_instance = !close_to_tray_disabled && !options.allow_second_instance;
  config.web_data_directory = web_data_directory();
  config.platform = std::string(platform::components::os_platform());
  // Without a key to verify them, updates are off: the page makes no check of its own.
  const bool updates_configured = !context.plugins["updater"].value("pubkey", "").empty();
  config.updates_configured = updates_configured;
  config.arguments = std::move(options.arguments);

  auto program = std::make_shared<Program>();
  program->services.updater = platform::components::updater::config_from_settings(
      context.plugins["updater"], std::string(APP_VERSION),
      platform::components::updater::running_app_dir());
  program->services.recording_system_api_key =
      app::recording_system_api_key(options.build.recording_system_api_key);
  program->services.shutdown = program->shutdown.get_token();
  EngineHooks engine = options.engine;
  if (!engine.stop) {
    engine.stop = [program] {
      if (program->services.manager) {
        (void)program->services.manager->stop(sync::AppHandle{program->services.events});
      }
    };
  }
  if (!engine.cleanup_at_exit) {
    engine.cleanup_at_exit = [program](std::chrono::steady_clock::duration limit) {
      return !program->services.manager || program->services.manager->cleanup_at_exit(limit);
    };
  }
  // The tray's Quit and the ending signals; they refer to the shell, so they are finished
  // (the exit hook, or a failed set-up below) before it goes.
  auto quits = std::make_shared<tray::Quits>(engine.stop);

  platform::shell::ShellHooks hooks;
  hooks.open_links = [program](std::vector<std::string> links) {
    program->deep_links.opened(std::move(links));
  };
  hooks.setup = [&, program](platform::shell::Shell& shell) -> Result<void> {
    ProgramSeams seams(*program, shell, context, quits);
    SetupInputs inputs;
    inputs.flags.close_to_tray_disabled = close_to_tray_disabled;
    inputs.app_data_dir = []() -> std::optional<std::filesystem::path> {
      auto directory = screenpipe::process::app_data_dir();
      if (!directory) return std::nullopt;
      return *directory;
    };
    if (reporter) {
      inputs.report_event = [reporter](const observability::Record& record) {
        reporter->capture_log_record(record);
      };
      inputs.secrets = crash_report_secrets(reporter->settings());
    }
    if (!program->services.recording_system_api_key.empty()) {
      inputs.secrets.push_back(program->services.recording_system_api_key);
    }
    inputs.redact = cloud_logs::redact::redact_message;
    inputs.runtime_location = runtime_location(context);
    inputs.events = program->services.events;
    inputs.windows = std::shared_ptr<platform::Windows>(std::shared_ptr<void>(), &shell);
    auto outcome = setup(inputs, seams);
    if (!outcome) return fail(std::move(outcome.error()));
    program->outcome = std::move(*outcome);
    if (!updates_configured) {
      observability::log_info(START_LINE_TARGET,
                              "Updates are turned off: this build has no update key");
    }
    // The commands reach the supervisor's readiness check through the supervisor itself.
    program->services.recorder = program->services.manager;
    program->dispatcher = std::make_unique<commands::Dispatcher>(program->services);
    return {};
  };
  // Logout, `kill` or a service manager: the engine is stopped as by the tray's Quit.
  hooks.on_ending_signal = [quits](platform::shell::Shell& shell) {
    quits->quit(tray::shell_menu_target(shell));
  };
  hooks.on_exit = [&engine, program, quits] {
    program->shutdown.request_stop();
    // A second ending signal ends the loop while the first one's engine stop runs, and a
    // window closed without close-to-tray ends it while a stop the page asked for runs: the
    // forced clean-up must never run beside either, so both are finished first, within one
    // limit. No quit touches the shell from now on.
    const auto deadline = std::chrono::steady_clock::now() + kQuitStopLimit;
    bool finished = quits->finish(kQuitStopLimit);
    if (finished && engine.cleanup_at_exit) {
      finished = engine.cleanup_at_exit(std::max(deadline - std::chrono::steady_clock::now(),
                                                 std::chrono::steady_clock::duration{}));
    }
    if (!finished) {
      observability::log_warn(START_LINE_TARGET,
                              "The engine is still starting or stopping at exit; the forced "
                              "clean-up is left out and the engine ends with the program");
    }
    // A telemetry upload in flight is cancelled rather than left to its time-out.
    if (program->services.sync) program->services.sync->engine->stop_telemetry_ticks();
    // Stops the dependency check (killing a probe) and the cloud log delivery.
    program->outcome.dependency_check = {};
    if (program->cloud_logging) program->cloud_logging->stop();
    // Diagnostics work still running after its phase answered is asked to stop and waited
    // for a moment; what is left ends with the process.
    if (auto left = diagnostics::PhaseWorkers::shared().join_all_for(kPhaseWorkerLimit); left > 0) {
      observability::log_warn(START_LINE_TARGET,
                              "{} diagnostics task(s) still running at exit end with the program",
                              left);
    }
  };

  platform::shell::Shell shell(std::move(config), std::move(hooks));
  program->services.events = shell.shared_event_sink();
  // Configuration snapshots list the monitors the shell sees.
  sync::telemetry::set_display_source(shell.display_source());
  program->services.notifier = platform::make_notifier();
  program->services.permissions = platform::make_permission_provider();
  auto host = std::make_shared<ShellComponentHost>(shell);
  shell.set_plugin_router([&shell, host](std::string_view name, const json::Json& args,
                                         std::string_view window_label,
                                         platform::shell::PluginReply reply) {
    if (auto routed = platform::shell::route_event_plugin(shell.listeners(), name, args)) {
      return reply(std::move(*routed));
    }
    platform::components::route(name, args, window_label, *host, std::move(reply));
  });
  shell.set_program_commands(
      [program](platform::shell::Invocation& call) { return dispatch(*program, call); });
  int status = shell.run();
  // The exit hook did not run: a quit started before the set-up failed ends here.
  if (shell.setup_failure_message()) (void)quits->finish(kQuitStopLimit);
  if (status == 101 && reporter) {
    reporter->capture_fatal(shell.setup_failure_message().value_or("Failed to setup app"));
    reporter->flush(kFatalFlushLimit);
  }
  host->stop_worker();
  if (host->restart_requested()) restart_program(executable);
  return status;
}

void run(const platform::shell::EmbeddedAssetTable& page, const app::BuildSettings& build,
         std::vector<std::string> arguments) {
  StartOptions options;
  options.build = build;
  options.arguments = std::move(arguments);
  int status = start(page, std::move(options));
  observability::flush();
  // Commands may still run on the blocking pool, and the toolkit's process-wide objects are
  // never torn down: end here without running static destructors, as the loop's exit does.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace framewell::run
