// SyncManager: the sync side as the application's commands receive it. It holds the
// signed-in user's tokens (shared with the engine), the one SyncEngine, the flag that makes
// the sync loop start only once, and the time of the last manual sync. The set-up hook
// builds it once at start-up; nothing else creates one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time/clock.h"
#include "runtime/paths.h"
#include "sync/engine/cell.h"
#include "sync/engine/engine.h"
#include "sync/recording_system_client/auth.h"
#include "sync/types/types.h"

namespace framewell::sync {

class SyncLoops;

class SyncManager {
  struct Private {};

 public:
  // Makes the empty token holder and the engine that shares it. Starts nothing and cannot
  // fail.
  static std::shared_ptr<SyncManager> with_runtime(PersistedSyncState persisted,
                                                   runtime::RecorderRuntimePaths runtime_paths,
                                                   EngineServices services = {});
  SyncManager(Private, PersistedSyncState persisted, runtime::RecorderRuntimePaths runtime_paths,
              EngineServices services);

  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  // Ends an application update that was prepared: the kept run lock is given back, so sync
  // passes run again. Any thread; nothing happens when no update holds the lock.
  void cancel_update();

  // Records the audit of a sync action on the engine's background work, in the log scope
  // current at this call; returns at once.
  void spawn_sync_action_audit(std::string action, std::string outcome, SyncStatus previous_status,
                               std::vector<std::string> details);
  // Records the audit of an operation that ran: "error" with its text, "blocked" with the
  // blockers while the status is WaitingForConditions, else "accepted". Returns when the
  // audit has been queued.
  void record_sync_operation_result(const std::string& action, const SyncStatus& previous_status,
                                    const Result<void>& result);

  auth::SyncAuthState auth;
  const std::shared_ptr<SyncEngine> engine;
  Cell<bool> loop_started{false};
  Cell<std::optional<base::Clock::TimePoint>> last_manual_sync;
  // The sync loop and the cleanup tick, once the first init_sync started them; they stop
  // when the manager goes.
  Cell<std::shared_ptr<SyncLoops>> background_loops;
};

}  // namespace framewell::sync
