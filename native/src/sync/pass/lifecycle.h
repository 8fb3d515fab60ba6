// Turning cloud sync on, pausing and resuming it, and the diagnostics of its durable state:
// the bodies of the page's init_sync, pause_sync, resume_sync and get_sync_diagnostics.
//
// init_sync makes the engine usable: before it there is no client, the status is Disabled
// and no loop runs. Every successful call reconfigures the engine; only the first starts the
// sync loop and the cleanup tick.
#pragma once

#include <string>

#include "base/result.h"
#include "sync/engine/engine.h"
#include "sync/engine/mod.h"
#include "sync/types/status_records.h"

namespace framewell::sync {

// SyncEngine's part of init_sync: a new client, the application handle, `initialized`,
// `Idle`, then a configuration snapshot and a telemetry flush when someone is signed in.
Result<void> init_engine(SyncEngine& engine, AppHandle app_handle, const std::string& workspace_url,
                         const std::string& api_key);

// The manager's bodies of the commands.
Result<void> init(SyncManager& manager, AppHandle app_handle, const std::string& workspace_url,
                  const std::string& api_key);
void pause(SyncManager& manager);
void resume(SyncManager& manager);
types::SyncDiagnostics get_diagnostics(SyncManager& manager);

}  // namespace framewell::sync
