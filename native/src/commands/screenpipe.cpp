#include "commands/screenpipe.h"

#include <optional>
#include <string>
#include <utility>

#include "screenpipe/process/process.h"

namespace framewell::commands::screenpipe {

Result<json::Json> screenpipe_status(Manager& manager, bool sequenced) {
  if (sequenced) return to_json_value(manager.get_sequenced_status());
  return to_json_value(manager.get_status());
}

Result<json::OrderedJson> screenpipe_health_detail(Manager& manager,
                                                   const framewell::sync::AppHandle& app) {
  auto detail = manager.refresh_health_detail(app);
  if (!detail) return json::OrderedJson(nullptr);
  return to_json_value(*detail);
}

Result<json::OrderedJson> screenpipe_hd_state(Manager& manager) {
  auto state = manager.hd_state();
  if (!state) return fail(std::move(state.error()));
  return to_json_value(*state);
}

Result<json::OrderedJson> get_screenpipe_config(Manager& manager) {
  return to_json_value(manager.get_config());
}

Result<json::Json> screenpipe_start(Manager& manager, const framewell::sync::AppHandle& app,
                                    const framewell::screenpipe::DependencyStatus& dependencies,
                                    const framewell::sync::auth::SyncAuthState& auth) {
  using Kind = framewell::screenpipe::DependencyStatus::Kind;
  if (dependencies.kind == Kind::Checking) {
    return fail("Recorder dependencies are still being checked.");
  }
  if (dependencies.kind == Kind::Error) {
    return fail("Recorder dependencies are unavailable. Reinstall the app: {}", dependencies.error);
  }
  auto tokens = auth.get();
  auto started =
      manager.start(app, tokens ? std::optional<std::string>(tokens->user_id) : std::nullopt);
  if (!started) return fail(std::move(started.error()));
  return json::Json();
}

Result<json::Json> screenpipe_stop(Manager& manager, const framewell::sync::AppHandle& app) {
  if (auto stopped = manager.stop(app); !stopped) return fail(std::move(stopped.error()));
  return json::Json();
}

Result<json::Json> prepare_app_update(Manager& manager, const framewell::sync::AppHandle& app,
                                      framewell::sync::SyncManager& sync) {
  if (auto paused = sync.engine->pause_and_wait_for_idle(); !paused) {
    return fail(std::move(paused.error()));
  }
  manager.update_in_progress.store(true);
  // Cleared before the wait for the launch lock, so a start under way gives up its launch.
  manager.desired_running.store(false);
  auto stopped = [&] {
    auto guard = framewell::screenpipe::process::acquire_launch_guard();
    manager.desired_running.store(false);
    auto result = manager.stop_locked(app, true);
    if (!result) manager.update_in_progress.store(false);
    return result;
  }();
  if (!stopped) {
    sync.cancel_update();
    return fail(std::move(stopped.error()));
  }
  return json::Json();
}

Result<json::Json> cancel_app_update(Manager& manager, framewell::sync::SyncManager& sync) {
  manager.update_in_progress.store(false);
  sync.cancel_update();
  return json::Json();
}

}  // namespace framewell::commands::screenpipe
