// One sync pass, as every scheduled tick and every manual sync runs it.
//
// `run_once_internal` is the outer part: it waits for the engine's run lock, copies the
// client and the tokens, and runs the pass body inside a fresh log scope (user, server and
// a new run id). The body times the pass, runs it, takes the statistics and logs one
// "Sync operation finished: " summary. The pass proper keeps a fixed order: status gate,
// owner and database repair, session manifests, sync conditions, configuration snapshot,
// `Syncing`, the data phases, the final status.
#pragma once

#include <stop_token>
#include <string>

#include "base/result.h"
#include "base/text/json.h"
#include "sync/engine/engine.h"
#include "sync/recording_system_client/auth.h"
#include "sync/types/status_records.h"

namespace framewell::sync::engine {

// Waits for the run lock (giving up, with success, only when `stop` is requested first),
// then runs one pass whose requests all stop when `stop` is requested. Fails with "Sync not
// initialized" before init_sync and with "No auth token available" while nobody is signed in.
Result<void> run_once_internal(SyncEngine& engine, bool manual,
                               std::stop_token stop = std::stop_token());

// The body, under the run lock and inside the run's scope.
Result<void> run_pass_body(SyncEngine& engine, const WorkspaceSync& client,
                           const auth::AuthTokens& tokens, bool manual);

// The pass proper. A pass that the gate, the conditions or a change of status stops early
// succeeds; the result of a pass that reaches the phases is theirs.
Result<void> run_once_with_auth(SyncEngine& engine, const WorkspaceSync& client,
                                const auth::AuthTokens& tokens, bool manual);

// The one-line summary of a pass: keys in name order.
json::OrderedJson operation_summary(const Result<void>& result, bool manual,
                                    std::uint64_t duration_ms, const types::SyncStats& stats);

}  // namespace framewell::sync::engine
