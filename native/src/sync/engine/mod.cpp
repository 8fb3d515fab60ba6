#include "sync/engine/mod.h"

#include <utility>

#include "cloud_logs/scope.h"

namespace framewell::sync {

std::shared_ptr<SyncManager> SyncManager::with_runtime(PersistedSyncState persisted,
                                                       runtime::RecorderRuntimePaths runtime_paths,
                                                       EngineServices services) {
  return std::make_shared<SyncManager>(Private{}, std::move(persisted), std::move(runtime_paths),
                                       std::move(services));
}

SyncManager::SyncManager(Private, PersistedSyncState persisted,
                         runtime::RecorderRuntimePaths runtime_paths, EngineServices services)
    : auth(),
      engine(SyncEngine::with_runtime(auth, std::move(persisted), std::move(runtime_paths),
                                      std::move(services))) {}

void SyncManager::cancel_update() {
  engine->release_update_hold();
}

void SyncManager::spawn_sync_action_audit(std::string action, std::string outcome,
                                          SyncStatus previous_status,
                                          std::vector<std::string> details) {
  // The engine outlives its background work: it drains and joins it when it goes.
  engine->run_in_background(
      "Sync action audit",
      cloud_logs::bind_scope(
          cloud_logs::current_scope(),
          [engine = engine.get(), action = std::move(action), outcome = std::move(outcome),
           previous_status = std::move(previous_status),
           details = std::move(details)](std::stop_token) {
            engine->record_sync_action_audit(action, previous_status, outcome, details);
          }));
}

void SyncManager::record_sync_operation_result(const std::string& action,
                                               const SyncStatus& previous_status,
                                               const Result<void>& result) {
  if (!result) {
    engine->record_sync_action_audit(action, previous_status, "error", {result.error()});
    return;
  }
  auto current_blockers = engine->blockers.get();
  if (!current_blockers.empty() &&
      engine->get_status().kind == SyncStatusKind::WaitingForConditions) {
    engine->record_sync_action_audit(action, previous_status, "blocked", current_blockers);
    return;
  }
  // Blockers left from an earlier check are not reported.
  engine->record_sync_action_audit(action, previous_status, "accepted", {});
}

}  // namespace framewell::sync
