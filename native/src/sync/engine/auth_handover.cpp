#include "sync/engine/auth_handover.h"

#include <utility>

#include "cloud_logs/scope.h"

namespace framewell::sync {

void set_auth(SyncManager& manager, std::string access_token, std::string user_id) {
  cloud_logs::remember_secret(access_token);
  cloud_logs::set_user(user_id);
  manager.auth.set(std::move(access_token), std::move(user_id));

  SyncEngine& engine = *manager.engine;
  {
    // The engine's lock order: status, then the flag.
    auto status = engine.status.lock();
    auto paused_for_auth = engine.paused_for_auth.lock();
    if (status->kind == SyncStatusKind::Paused && *paused_for_auth) {
      *status = SyncStatus(SyncStatusKind::Idle);
      *paused_for_auth = false;
    }
  }
  engine.spawn_telemetry_tick();
}

void clear_auth(SyncManager& manager) {
  cloud_logs::set_user(std::nullopt);
  manager.auth.clear();
  manager.engine->set_status(SyncStatus(SyncStatusKind::Paused));
}

void suppress_auth_after_refresh_retry(SyncManager& manager) {
  cloud_logs::set_user(std::nullopt);
  manager.auth.clear();
  manager.engine->pause_for_auth_expiry();
}

}  // namespace framewell::sync
