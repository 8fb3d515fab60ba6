/*
 * Works in three steps: under the queue lock it copies out a payload and the refusal search
 * learned so far, it uploads with the lock released, then it locks again to merge the outcome and
 * save. Failures are printed rather than returned, so a caller cannot tell a skipped flush from a
 * failed one.
 */
#include "sync/engine/telemetry_flush.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/standard_error.h"
#include "base/time/time.h"
#include "sync/engine/engine.h"
#include "sync/telemetry/upload.h"

namespace framewell::sync::telemetry {

void flush_telemetry_queue_inner(SyncEngine& engine, std::stop_token stop) {
  if (engine.is_syncing()) return;
  auto tokens = engine.auth.get();
  if (!tokens) return;
  auto client = engine.client.get();
  if (!client) return;
  auto scope = engine.prepare_telemetry_scope(tokens->user_id, client->workspace_url());
  if (!scope) {
    standard_error::print_line(
        "[telemetry] Failed to repair sync state before telemetry upload: {}", scope.error());
    return;
  }
  // The outer result held an error, handled above; an empty inner optional is no failure, so this
  // skip prints nothing.
  if (!*scope) return;

  TelemetryUploadPayload payload;
  RefusalSearch learned;
  {
    auto queue = engine.telemetry_queue.lock();
    if ((*queue)->system_config_snapshots.empty() && (*queue)->events.empty()) return;
    // Saved at once because the payload may turn out empty, and that return would leave the expiry
    // in memory only.
    if ((*queue)->expire_other_users(tokens->user_id, time::system_now()) > 0) {
      if (auto saved = (*queue)->save(); !saved)
        standard_error::print_line("[telemetry] Failed to persist expired telemetry: {}",
                                   saved.error());
    }
    payload = (*queue)->build_upload_payload(tokens->user_id, client->workspace_url());
    learned = (*queue)->refusal_search;
  }
  if (payload.empty()) return;

  // No cell is held while the requests are out; the answer names items by client id.
  TelemetryUploadOutcome outcome = upload_telemetry(client->cancelled_by(std::move(stop)), payload,
                                                    tokens->access_token, learned);
  const bool session_expired = outcome.error && outcome.error->starts_with("AUTH_EXPIRED");
  Result<void> saved;
  {
    auto queue = engine.telemetry_queue.lock();
    (*queue)->apply_upload_ack(outcome.ack);
    (*queue)->count_suspicions(outcome.suspected, outcome.refused_alone_uncounted);
    (*queue)->count_refusals_alone(outcome.refused_alone);
    (*queue)->refusal_search = outcome.search;
    saved = (*queue)->save();
  }
  if (!saved)
    standard_error::print_line("[telemetry] Failed to persist telemetry upload result: {}",
                               saved.error());
  // Comes last, outside the queue lock and after the save attempt, so a failed save does not keep
  // the expiry from being handled.
  if (session_expired) engine.handle_auth_expired();
}

}  // namespace framewell::sync::telemetry
