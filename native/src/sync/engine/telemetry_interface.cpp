/*
 * Adapts the telemetry free functions to the interface the engine calls, and bundles that adapter
 * with the factories for the queue and the resource monitor; the adapter keeps no state, so one
 * shared instance is enough.
 */
#include "sync/engine/telemetry_interface.h"

#include <utility>

#include "sync/engine/telemetry_flush.h"
#include "sync/engine/telemetry_tick.h"

namespace framewell::sync::telemetry {

namespace {

// The real operations; tests may put their own in `EngineServices`.
class EngineTelemetryOperations final : public TelemetryOperations {
 public:
  void run_telemetry_tick(SyncEngine& engine, std::stop_token stop) override {
    // The `telemetry::` qualifier matters here and in the overrides below: inside the class the
    // plain name finds the member first, and the call would recurse without end.
    telemetry::run_telemetry_tick(engine, std::move(stop));
  }
  void record_sync_action_audit(SyncEngine& engine, const std::string& action,
                                const types::SyncStatus& previous_status,
                                const std::string& outcome,
                                const std::vector<std::string>& details) override {
    telemetry::record_sync_action_audit(engine, action, previous_status, outcome, details);
  }
  bool record_system_config_snapshot(SyncEngine& engine,
                                     std::optional<std::string> pending_fingerprint,
                                     const std::string& user_id, const std::string& workspace_url,
                                     const std::string& machine_id) override {
    return telemetry::record_system_config_snapshot(engine, std::move(pending_fingerprint), user_id,
                                                    workspace_url, machine_id);
  }
  void flush_telemetry_queue_inner(SyncEngine& engine, std::stop_token stop) override {
    telemetry::flush_telemetry_queue_inner(engine, std::move(stop));
  }
};

}  // namespace

TelemetryServices default_telemetry_services() {
  // The first two entries are factories, so no queue file is read until the engine calls
  // `load_queue`; only the operations object is built here.
  return {
      [] { return std::make_unique<TelemetryQueue>(TelemetryQueue::load()); },
      [] { return std::make_unique<ResourceMonitor>(); },
      std::make_shared<EngineTelemetryOperations>(),
  };
}

}  // namespace framewell::sync::telemetry
