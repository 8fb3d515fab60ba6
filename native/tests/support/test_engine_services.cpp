#include "support/test_engine_services.h"

#include "cloud_logs/scope.h"

namespace framewell::support {

void RecordingTelemetry::run_telemetry_tick(sync::SyncEngine&) {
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

bool RecordingTelemetryQueue::bind_system_configs_for_database(std::string_view user_id,
                                                               std::string_view workspace_url,
                                                               std::string_view machine_id,
                                                               std::string_view fingerprint) {
  std::lock_guard lock(shared_->mutex);
  shared_->binds.push_back({std::string(user_id), std::string(workspace_url),
                            std::string(machine_id), std::string(fingerprint)});
  return shared_->bind_result;
}

Result<void> RecordingTelemetryQueue::save() {
  std::lock_guard lock(shared_->mutex);
  ++shared_->saves;
  if (shared_->save_error) return fail(*shared_->save_error);
  return {};
}

sync::EngineServices TestEngineParts::services() {
  sync::EngineServices services;
  services.clock = &clock;
  services.system_info = [system = system] { return std::make_unique<FakeSystemInfo>(system); };
  services.telemetry.operations = telemetry;
  services.telemetry.load_queue = [queue = queue] {
    return std::make_unique<RecordingTelemetryQueue>(queue);
  };
  return services;
}

}  // namespace framewell::support
