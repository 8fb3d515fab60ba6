#include "sync/engine/telemetry_interface.h"

#include "sync/engine/telemetry_flush.h"

namespace framewell::sync::telemetry {

namespace {

// Records nothing yet; the flush is the real upload.
class NoTelemetryOperations final : public TelemetryOperations {
 public:
  void run_telemetry_tick(SyncEngine&) override {}
  void record_sync_action_audit(SyncEngine&, const std::string&, const types::SyncStatus&,
                                const std::string&, const std::vector<std::string>&) override {}
  bool record_system_config_snapshot(SyncEngine&, std::optional<std::string>, const std::string&,
                                     const std::string&, const std::string&) override {
    return true;
  }
  void flush_telemetry_queue_inner(SyncEngine& engine) override {
    telemetry::flush_telemetry_queue_inner(engine);
  }
};

}  // namespace

TelemetryServices default_telemetry_services() {
  return {
      [] { return std::make_unique<TelemetryQueue>(TelemetryQueue::load()); },
      [] { return std::make_unique<ResourceMonitor>(); },
      std::make_shared<NoTelemetryOperations>(),
  };
}

}  // namespace framewell::sync::telemetry
