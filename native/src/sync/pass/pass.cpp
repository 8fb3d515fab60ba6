#include "sync/pass/pass.h"

#include <chrono>
#include <utility>

#include "base/ids.h"
#include "cloud_logs/scope.h"
#include "observability/log.h"
#include "sync/pass/phases.h"
#include "sync/pass/stats.h"
#include "sync/session/manifest.h"

namespace framewell::sync::engine {

namespace {

using json::OrderedJson;

// How often a waiting scheduled run looks at its stop token while the lock is held.
constexpr std::chrono::milliseconds RUN_LOCK_STOP_POLL{50};

// Mirrors the loop's period and the mirror limits, for the summary.
constexpr std::uint64_t SUMMARY_NEXT_TICK_SECONDS = 60;
constexpr std::uint64_t SUMMARY_MIRROR_BATCH_MAX_BYTES = 921'600;

std::optional<base::RunLock::Guard> wait_for_run_lock(SyncEngine& engine, std::stop_token stop) {
  if (!stop.stop_possible()) return engine.run_lock.acquire();
  while (!stop.stop_requested()) {
    if (auto guard = engine.run_lock.try_acquire_for(RUN_LOCK_STOP_POLL)) return guard;
  }
  return std::nullopt;
}

}  // namespace

OrderedJson operation_summary(const Result<void>& result, bool manual, std::uint64_t duration_ms,
                              const types::SyncStats& stats) {
  OrderedJson pending = OrderedJson::object();
  pending["frames"] = stats.frames_pending;
  pending["image_bytes"] = stats.image_upload_pending_bytes;
  pending["images"] = stats.image_uploads_pending;
  pending["mirror_rows"] = stats.mirror_rows_pending;
  pending["ocr"] = stats.ocr_pending;
  pending["transcriptions"] = stats.transcriptions_pending;
  pending["video_bytes"] = stats.recording_upload_pending_bytes;
  pending["videos"] = stats.recording_uploads_pending;

  OrderedJson summary = OrderedJson::object();
  summary["blockers"] = stats.sync_blockers;
  summary["duration_ms"] = duration_ms;
  summary["error"] = result ? OrderedJson(nullptr) : OrderedJson(result.error());
  summary["image_error"] = json::value_or_null(stats.last_image_upload_error);
  summary["last_sync_at"] = json::value_or_null(stats.last_sync_at);
  summary["manual"] = manual;
  summary["media_error"] = json::value_or_null(stats.last_media_upload_error);
  summary["mirror_batch_limit"] = MIRROR_ROUNDS_PER_PASS;
  summary["mirror_batch_max_bytes"] = SUMMARY_MIRROR_BATCH_MAX_BYTES;
  summary["mirror_rows_failed"] = stats.mirror_rows_failed;
  summary["next_tick_seconds"] = SUMMARY_NEXT_TICK_SECONDS;
  summary["pending"] = std::move(pending);
  summary["status"] = types::to_json_value(stats.status);
  return summary;
}

Result<void> run_once_with_auth(SyncEngine& engine, const WorkspaceSync& client,
                                const auth::AuthTokens& tokens, bool manual) {
  const std::string access_token = tokens.access_token;
  const std::string user_id = tokens.user_id;
  const std::string workspace_url = client.workspace_url();

  if (refuses_new_pass(engine.get_status())) return {};

  auto machine = engine.prepare_telemetry_scope(user_id, workspace_url);
  if (!machine) return fail(std::move(machine.error()));
  if (!*machine) return {};
  const std::string machine_id = **machine;

  const auto device = session_health::manifest_device(hostname(engine.system_info()), machine_id);
  if (auto sent =
          session_health::sync(client, access_token, user_id, device, engine.upload_state_lock);
      !sent)
    observability::log_warn(ENGINE_LOG_TARGET, "Session manifest will retry: {}", sent.error());

  if (!engine.sync_conditions_allow_run(manual)) return {};

  engine.record_system_config_snapshot(std::nullopt, user_id, workspace_url, machine_id);

  {
    // A pause, a sign-out or a disabling that arrived since the gate wins.
    auto status = engine.status.lock();
    if (refuses_new_pass(*status)) return {};
    *status = SyncStatusKind::Syncing;
  }

  Result<void> result = run_sync_phases(engine, client, access_token, user_id, machine_id);

  {
    auto status = engine.status.lock();
    if (status->kind == SyncStatusKind::Syncing)
      *status = result ? SyncStatus(SyncStatusKind::Idle) : SyncStatus::error(result.error());
  }
  return result;
}

Result<void> run_pass_body(SyncEngine& engine, const WorkspaceSync& client,
                           const auth::AuthTokens& tokens, bool manual) {
  const auto started = engine.clock().now();
  observability::log_debug(ENGINE_LOG_TARGET, "Sync operation started: manual={}", manual);
  Result<void> result = run_once_with_auth(engine, client, tokens, manual);
  const types::SyncStats stats = get_stats(engine);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(engine.clock().now() - started);
  const auto summary = operation_summary(
      result, manual, static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
      stats);
  observability::logf(result ? observability::Level::Debug : observability::Level::Warn,
                      ENGINE_LOG_TARGET, "Sync operation finished: {}",
                      json::dump_compact(summary));
  return result;
}

Result<void> run_once_internal(SyncEngine& engine, bool manual, std::stop_token stop) {
  auto run_lock = wait_for_run_lock(engine, stop);
  if (!run_lock) return {};

  std::optional<WorkspaceSync> client = engine.client.get();
  if (!client) return fail("Sync not initialized");
  // A stop reaches every request of the pass, the one in flight included: it ends as a
  // failed pass does, having moved no cursor past what the server confirmed.
  if (stop.stop_possible()) client = client->cancelled_by(stop);
  std::optional<auth::AuthTokens> tokens = engine.auth.get();
  if (!tokens) return fail("No auth token available");

  cloud_logs::Scope scope = cloud_logs::current_scope();
  scope.user_id = tokens->user_id;
  scope.endpoint = client->workspace_url();
  scope.operation_id = ids::new_uuid_v4();
  return cloud_logs::scoped(std::move(scope),
                            [&] { return run_pass_body(engine, *client, *tokens, manual); });
}

}  // namespace framewell::sync::engine
