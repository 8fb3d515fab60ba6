/*
 * Records the telemetry calls the engine makes and lets a test pace them. Ticks and audits share
 * one mutex and one condition variable, on which both waiting tests and held ticks sleep.
 */
#include "support/test_engine_services.h"

#include "cloud_logs/scope.h"

namespace framewell::support {

// Counts the tick before waiting, so wait_for_ticks can return while the tick is still held. Only
// release_ticks ends the hold, not the stop token: release before joining the tick's thread.
void RecordingTelemetry::run_telemetry_tick(sync::SyncEngine&, std::stop_token) {
  std::unique_lock lock(mutex_);
  ++ticks_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !holding_; });
}

void RecordingTelemetry::record_sync_action_audit(sync::SyncEngine&, const std::string& action,
                                                  const sync::types::SyncStatus& previous_status,
                                                  const std::string& outcome,
                                                  const std::vector<std::string>& details) {
  auto scope_user = cloud_logs::current_scope().user_id;
  std::lock_guard lock(mutex_);
  audits_.push_back({action, previous_status, outcome, details, scope_user});
  changed_.notify_all();
}

std::vector<RecordedAudit> RecordingTelemetry::audits() const {
  std::lock_guard lock(mutex_);
  return audits_;
}

bool RecordingTelemetry::wait_for_audits(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts from construction, not from this call: with 2 audits recorded, asking for 2 returns at
  // once; ask for 3 to await the next.
  return changed_.wait_for(lock, timeout, [&] { return audits_.size() >= count; });
}

std::size_t RecordingTelemetry::ticks_started() const {
  std::lock_guard lock(mutex_);
  return ticks_;
}

bool RecordingTelemetry::wait_for_ticks(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ticks_ >= count; });
}

void RecordingTelemetry::hold_ticks() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void RecordingTelemetry::release_ticks() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  changed_.notify_all();
}

sync::EngineServices TestEngineParts::services() {
  sync::EngineServices services;
  // A plain pointer: these parts must outlive whatever uses the services.
  services.clock = &clock;
  // Each call makes a new FakeSystemInfo from the same shared state, which the lambda keeps alive.
  services.system_info = [system = system] { return std::make_unique<FakeSystemInfo>(system); };
  services.telemetry.operations = telemetry;
  return services;
}

}  // namespace framewell::support
