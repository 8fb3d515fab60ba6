#include "sync/engine/mod.h"

#include <utility>

#include <fmt/format.h>

#include "base/text/json.h"
#include "cloud_logs/scope.h"
#include "observability/log.h"

namespace framewell::sync {

namespace {

constexpr std::string_view SYNC_LOG_TARGET = "framewell_poc_lib::sync";

// ["first", "second"], each text quoted and escaped as a debug line writes it.
std::string debug_list(const std::vector<std::string>& texts) {
  std::string list = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) list += ", ";
    list += json::debug_quoted(texts[i]);
  }
  return list + "]";
}

}  // namespace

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
            observability::log_debug(
                SYNC_LOG_TARGET, "Sync action: action={} previous={} result={} details={}", action,
                types::debug_text(previous_status), outcome, debug_list(details));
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
