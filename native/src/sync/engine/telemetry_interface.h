// What the sync engine needs of the telemetry side: the queue it keeps in its
// `telemetry_queue` cell (the real one, sync/telemetry/queue.h), the resource sampler it keeps in
// `resource_monitor`, and the telemetry operations that run on the engine (the tick, the audit of a
// sync action, the configuration snapshot, the flush). The engine only holds and calls these; what
// they record and send belongs to the telemetry side.
//
// `default_telemetry_services` loads the real queue file, builds the machine's resource
// monitor and gives the real operations (sync/engine/telemetry_tick.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sync/telemetry/queue.h"
#include "sync/telemetry/resources.h"
#include "sync/types/status_records.h"

namespace framewell::sync {
class SyncEngine;
}

namespace framewell::sync::telemetry {

// The telemetry operations of the engine. Each never fails its caller: problems are
// reported by the telemetry side itself.
class TelemetryOperations {
 public:
  virtual ~TelemetryOperations() = default;
  // One telemetry tick on the engine's tick loop; the engine clears its tick flag when this
  // returns. `stop` is the loop's: it cancels the upload in flight at shutdown.
  virtual void run_telemetry_tick(SyncEngine& engine, std::stop_token stop) = 0;
  // Queues one "sync_action" event when a user is signed in and a client is configured.
  virtual void record_sync_action_audit(SyncEngine& engine, const std::string& action,
                                        const types::SyncStatus& previous_status,
                                        const std::string& outcome,
                                        const std::vector<std::string>& details) = 0;
  // Queues a system-configuration snapshot when it changed for this scope; true when all
  // went well.
  virtual bool record_system_config_snapshot(SyncEngine& engine,
                                             std::optional<std::string> pending_fingerprint,
                                             const std::string& user_id,
                                             const std::string& workspace_url,
                                             const std::string& machine_id) = 0;
  // Uploads the queued telemetry once; `stop` cancels the request in flight.
  virtual void flush_telemetry_queue_inner(SyncEngine& engine, std::stop_token stop) = 0;
};

struct TelemetryServices {
  // Reads the queue file; a missing or unreadable file gives an empty queue. Never fails.
  std::function<std::unique_ptr<TelemetryQueue>()> load_queue;
  std::function<std::unique_ptr<ResourceMonitor>()> new_resource_monitor;
  std::shared_ptr<TelemetryOperations> operations;
};

TelemetryServices default_telemetry_services();

}  // namespace framewell::sync::telemetry
