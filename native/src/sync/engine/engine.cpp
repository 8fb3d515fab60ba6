#include "sync/engine/engine.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "base/standard_error.h"
#include "observability/log.h"
#include "sync/engine/state.h"

namespace framewell::sync {

namespace {

// How often update preparation looks at the run lock again while it waits. The deadline
// itself is measured on the engine's clock, so tests can let 30 s pass at once.
constexpr std::chrono::milliseconds RUN_LOCK_POLL{20};

using engine::is_paused_or_disabled;

}  // namespace

std::shared_ptr<SyncEngine> SyncEngine::with_runtime(auth::SyncAuthState auth,
                                                     PersistedSyncState persisted,
                                                     runtime::RecorderRuntimePaths runtime_paths,
                                                     EngineServices services) {
  return std::make_shared<SyncEngine>(Private{}, std::move(auth), std::move(persisted),
                                      std::move(runtime_paths), std::move(services));
}

SyncEngine::SyncEngine(Private, auth::SyncAuthState auth_state, PersistedSyncState state,
                       runtime::RecorderRuntimePaths paths, EngineServices services)
    : auth(std::move(auth_state)),
      persisted(std::move(state)),
      conditions(std::in_place, services.system_info(), *services.clock),
      telemetry_queue(services.telemetry.load_queue()),
      resource_monitor(services.telemetry.new_resource_monitor()),
      runtime_paths(std::move(paths)),
      services_(std::move(services)),
      host_info_(services_.system_info()) {
  telemetry_ticks_ = threads::Loop::repeat("telemetry-tick", [this](std::stop_token stop) {
    if (!tick_requests_.receive(stop)) return false;  // stopping
    // Cleared however the tick ends, a throw included, or no tick would ever start again.
    struct ClearWhenDone {
      std::atomic<bool>& running;
      ~ClearWhenDone() { running.store(false); }
    } clear{telemetry_tick_running};
    services_.telemetry.operations->run_telemetry_tick(*this, stop);
    return true;
  });
}

// ---- status ---------------------------------------------------------------------------

SyncStatus SyncEngine::get_status() {
  return status.get();
}

bool SyncEngine::is_syncing() {
  return status.with(
      [](const SyncStatus& current) { return current.kind == SyncStatusKind::Syncing; });
}

void SyncEngine::set_status(SyncStatus new_status) {
  auto current = status.lock();
  auto flag = paused_for_auth.lock();
  *current = std::move(new_status);
  *flag = false;
}

bool SyncEngine::set_error_after_failed_pass(std::string message) {
  auto current = status.lock();
  if (is_paused_or_disabled(*current)) return false;
  auto flag = paused_for_auth.lock();
  *current = SyncStatus::error(std::move(message));
  *flag = false;
  return true;
}

PersistedSyncState SyncEngine::get_persisted() {
  return persisted.get();
}

std::optional<std::string> SyncEngine::current_workspace_url() {
  return client.with(
      [](const std::optional<WorkspaceSync>& configured) -> std::optional<std::string> {
        if (!configured) return std::nullopt;
        return configured->workspace_url();
      });
}

void SyncEngine::pause_for_auth_expiry() {
  auto current = status.lock();
  auto flag = paused_for_auth.lock();
  if (is_paused_or_disabled(*current)) return;
  *current = SyncStatus(SyncStatusKind::Paused);
  *flag = true;
}

void SyncEngine::handle_auth_expired() {
  standard_error::print_line("[sync] Auth expired, pausing sync");
  pause_for_auth_expiry();
  // Copied out so that no cell is held while the shell delivers the event.
  std::shared_ptr<platform::EventSink> events = app_handle.with(
      [](const std::optional<AppHandle>& handle) { return handle ? handle->events : nullptr; });
  if (events) events->emit(SYNC_AUTH_EXPIRED_EVENT, json::Json());
}

// ---- persisted state ------------------------------------------------------------------

Result<void> SyncEngine::persist_snapshot(const PersistedSyncState& snapshot) {
  // Held while writing, so that concurrent persists reach the file one after the other.
  auto handle = app_handle.lock();
  if (!handle->has_value()) return {};
  auto path = state::sync_state_path();
  Result<void> written = path ? state::write_state_file(*path, snapshot) : fail(path.error());
  if (written) {
    last_save_error.set(std::nullopt);
    return {};
  }
  standard_error::print_line("[sync] Failed to persist sync state: {}", written.error());
  last_save_error.set(written.error());
  return written;
}

// ---- conditions -----------------------------------------------------------------------

bool SyncEngine::sync_conditions_allow_run(bool manual) {
  auto decision = conditions.with([manual](conditions::SyncConditionMonitor& monitor) {
    return manual ? monitor.sample_for_manual_run() : monitor.sample();
  });
  if (decision.allowed) {
    blockers.set({});
    auto current = status.lock();
    if (current->kind == SyncStatusKind::WaitingForConditions) *current = SyncStatusKind::Idle;
    return true;
  }
  blockers.set(decision.blockers);
  auto current = status.lock();
  if (!engine::refuses_new_pass(*current)) *current = SyncStatusKind::WaitingForConditions;
  return false;
}

// ---- application update ---------------------------------------------------------------

std::optional<base::RunLock::Guard> SyncEngine::wait_for_run_lock(base::Clock::Duration timeout) {
  base::Clock& engine_clock = clock();
  const auto deadline = engine_clock.now() + timeout;
  while (true) {
    if (auto guard = run_lock.try_acquire()) return guard;
    const auto now = engine_clock.now();
    if (now >= deadline) return std::nullopt;
    engine_clock.sleep_until(std::stop_token(), std::min(deadline, now + RUN_LOCK_POLL));
  }
}

Result<void> SyncEngine::pause_and_wait_for_idle() {
  // Held throughout, so two update preparations cannot both wait for the run lock.
  auto hold = update_hold.lock();
  if (hold->has_value()) return fail("An app update is already being installed.");
  auto guard = wait_for_run_lock(UPDATE_IDLE_WAIT);
  if (!guard) return fail("Sync is still busy. Try the update again shortly.");
  const bool has_handle =
      app_handle.with([](const std::optional<AppHandle>& handle) { return handle.has_value(); });
  if (has_handle) {
    // Copied out: the file is written without holding `persisted`, as every other save is.
    if (auto saved = state::save(get_persisted()); !saved) {
      guard->release();
      return fail(saved.error());
    }
  }
  *hold = std::move(*guard);
  return {};
}

void SyncEngine::release_update_hold() {
  std::optional<base::RunLock::Guard> kept = update_hold.with(
      [](std::optional<base::RunLock::Guard>& hold) { return std::exchange(hold, std::nullopt); });
  if (kept) kept->release();
}

// ---- telemetry ------------------------------------------------------------------------

void SyncEngine::spawn_telemetry_tick() {
  bool expected = false;
  if (!telemetry_tick_running.compare_exchange_strong(expected, true)) return;
  // Refused only once the loop is stopping: then no tick exists and none will.
  if (!tick_requests_.try_send(true)) telemetry_tick_running.store(false);
}

void SyncEngine::stop_telemetry_ticks() {
  tick_requests_.close();
  telemetry_ticks_.stop();
}

bool SyncEngine::run_in_background(std::string what, threads::Executor::Job job) {
  return background_work_.post(std::move(what), std::move(job));
}

void SyncEngine::record_sync_action_audit(const std::string& action,
                                          const SyncStatus& previous_status,
                                          const std::string& outcome,
                                          const std::vector<std::string>& details) {
  services_.telemetry.operations->record_sync_action_audit(*this, action, previous_status, outcome,
                                                           details);
}

bool SyncEngine::record_system_config_snapshot(std::optional<std::string> pending_fingerprint,
                                               const std::string& user_id,
                                               const std::string& workspace_url,
                                               const std::string& machine_id) {
  return services_.telemetry.operations->record_system_config_snapshot(
      *this, std::move(pending_fingerprint), user_id, workspace_url, machine_id);
}

void SyncEngine::flush_telemetry_queue_inner(std::stop_token stop) {
  services_.telemetry.operations->flush_telemetry_queue_inner(*this, std::move(stop));
}

// ---- free functions -------------------------------------------------------------------

namespace engine {

std::string hostname(platform::SystemInfo& system) {
  auto name = system.host_name();
  return name ? *name : std::string("unknown");
}

std::string hostname() {
  auto system = platform::make_system_info();
  return hostname(*system);
}

bool is_paused_or_disabled(const SyncStatus& status) {
  return status.kind == SyncStatusKind::Paused || status.kind == SyncStatusKind::Disabled;
}

bool refuses_new_pass(const SyncStatus& status) {
  return status.kind == SyncStatusKind::Syncing || is_paused_or_disabled(status);
}

std::string sync_status_audit_label(const SyncStatus& status) {
  if (status.kind == SyncStatusKind::Error) return "Error: " + status.message;
  return std::string(types::variant_name(status.kind));
}

types::SupabaseDevice sync_device(std::string_view user_id, std::string_view device_name,
                                  std::string_view machine_id) {
  return types::SupabaseDevice{std::string(user_id), std::string(device_name),
                               std::string(machine_id), std::string("macos"), std::string()};
}

}  // namespace engine

}  // namespace framewell::sync
