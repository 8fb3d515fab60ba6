// EngineServices for tests: a fake clock, scripted system information and telemetry
// operations that record what the engine asked of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time/clock.h"
#include "support/fake_clock.h"
#include "support/fake_system_info.h"
#include "sync/engine/engine.h"
#include "sync/engine/telemetry_interface.h"

namespace framewell::support {

struct RecordedAudit {
  std::string action;
  sync::types::SyncStatus previous_status;
  std::string outcome;
  std::vector<std::string> details;
  // The log scope's user at the time the audit ran.
  std::optional<std::string> scope_user_id;
};

// Telemetry operations that only remember the calls. A tick can be held open by a test, to
// see that no second one starts meanwhile.
class RecordingTelemetry final : public sync::telemetry::TelemetryOperations {
 public:
  void run_telemetry_tick(sync::SyncEngine& engine, std::stop_token stop) override;
  void record_sync_action_audit(sync::SyncEngine& engine, const std::string& action,
                                const sync::types::SyncStatus& previous_status,
                                const std::string& outcome,
                                const std::vector<std::string>& details) override;
  bool record_system_config_snapshot(sync::SyncEngine&, std::optional<std::string>,
                                     const std::string&, const std::string&,
                                     const std::string&) override {
    return true;
  }
  void flush_telemetry_queue_inner(sync::SyncEngine&, std::stop_token) override {}

  std::vector<RecordedAudit> audits() const;
  bool wait_for_audits(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t ticks_started() const;
  bool wait_for_ticks(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // While held, a tick that starts waits inside run_telemetry_tick until `release_ticks`.
  void hold_ticks();
  void release_ticks();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedAudit> audits_;
  std::size_t ticks_ = 0;
  bool holding_ = false;
};

struct TestEngineParts {
  base::FakeClock clock;
  std::shared_ptr<FakeSystemInfoState> system = std::make_shared<FakeSystemInfoState>();
  std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();

  // Services that use the parts above.
  sync::EngineServices services();
};

}  // namespace framewell::support
