// The telemetry the engine records itself: a configuration snapshot when the machine
// changed, the resource warnings due at a tick, the audit of a sync action the page asked
// for, and the tick that records both for the signed-in user and then uploads the queue.
// None fails its caller: problems are printed with "[telemetry] " and the queue keeps what it
// could not save for the next save.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "sync/types/status_records.h"

namespace framewell::sync {

class SyncEngine;

namespace telemetry {

// Queues a snapshot of this machine when it changed for this scope; false only when saving
// the queue failed.
bool record_system_config_snapshot(SyncEngine& engine,
                                   std::optional<std::string> pending_fingerprint,
                                   const std::string& user_id, const std::string& workspace_url,
                                   const std::string& machine_id);

// Samples the resource monitor once and queues the due "resource_threshold" events.
void record_resource_events_for_scope(SyncEngine& engine, const std::string& user_id,
                                      const std::string& workspace_url,
                                      const std::string& machine_id);

// Queues one "sync_action" event when someone is signed in, a client is configured and the
// sync state belongs to them; never uploads.
void record_sync_action_audit(SyncEngine& engine, const std::string& action,
                              const types::SyncStatus& previous_status, const std::string& result,
                              std::vector<std::string> details);

// One tick: skipped while a pass runs or holds the run lock; otherwise, holding the run lock,
// records a snapshot and the resource events for the signed-in user and uploads the queue.
// `stop` cancels the upload in flight.
void run_telemetry_tick(SyncEngine& engine, std::stop_token stop = {});

}  // namespace telemetry

}  // namespace framewell::sync
