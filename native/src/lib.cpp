#include "lib.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "app/crash_reporting_start.h"
#include "app/program_commands.h"
#include "app/shell_components.h"
#include "app/startup_switches.h"
#include "app/tray_menu.h"
#include "base/fs.h"
#include "observability/log.h"
#include "sync/engine/state.h"

namespace framewell::run {

namespace {

constexpr std::string_view kLogTarget = "framewell_poc_lib";
constexpr std::size_t kStartupThreadStack = 8 * 1024 * 1024;

struct ContextJob {
  const platform::shell::EmbeddedAssetTable* page = nullptr;
  std::optional<ApplicationContext> context;
  std::string failure;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = inner(*job->page);
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

// The page's local storage lives with the program's other data.
std::filesystem::path web_data_directory() {
  auto config = fs::config_dir();
  if (!config) return {};
  return *config / "velto-framewell" / "webview";
}

}  // namespace

ApplicationContext build_context_on_startup_thread(
    const platform::shell::EmbeddedAssetTable& page) {
  ContextJob job;
  job.page = &page;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStartupThreadStack);
  pthread_t thread;
  int created = pthread_create(&thread, &attributes, &build_context, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(created));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "The generated application context panicked during creation: %s\n",
                 job.failure.c_str());
    std::exit(101);
  }
  return std::move(*job.context);
}

int start(const platform::shell::EmbeddedAssetTable& page, StartOptions options) {
  app::start_crash_reporting();
  const bool close_to_tray_disabled = app::close_to_tray_disabled_from_environment();

  ApplicationContext context = build_context_on_startup_thread(page);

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

  auto services = std::make_shared<app::ProgramServices>();
  std::unique_ptr<platform::tray::Tray> tray;
  EngineHooks engine = options.engine;

  platform::shell::ShellHooks hooks;
  hooks.setup = [&](platform::shell::Shell& shell) -> Result<void> {
    observability::log_info(kLogTarget, "Recorder starting: version={} os={} arch={} pid={}",
                            APP_VERSION, "linux", "x86_64", ::getpid());
    services->sync = sync::SyncManager::with_runtime(sync::state::load(), {});
    auto built = tray::setup_tray(shell, context, engine.stop);
    if (!built) return fail(built.error());
    tray = std::move(*built);
    if (!close_to_tray_disabled) shell.attach_close_to_tray();
    return {};
  };
  hooks.on_exit = [&engine] {
    if (engine.force_cleanup_sync) engine.force_cleanup_sync();
  };

  platform::shell::Shell shell(std::move(config), std::move(hooks));
  services->events = shell.shared_event_sink();
  shell.set_plugin_router(app::shell_components(shell.listeners()));
  shell.set_program_commands(app::program_commands(services));
  return shell.run();
}

void run(const platform::shell::EmbeddedAssetTable& page) {
  int status = start(page);
  observability::flush();
  // Commands may still run on the blocking pool, and the toolkit's process-wide objects are
  // never torn down: end here without running static destructors, as the loop's exit does.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace framewell::run
