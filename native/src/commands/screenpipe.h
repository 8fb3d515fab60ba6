// The page's commands that read the capture engine supervisor: its status, a live health
// record, the engine's HD capture state and the engine settings. Each takes the managed
// screenpipe::Manager (and the application handle where it emits events) and replies with
// a JSON value or fails with a text.
#pragma once

#include "base/result.h"
#include "base/text/json.h"
#include "screenpipe/manager.h"
#include "sync/engine/mod.h"

namespace framewell::commands::screenpipe {

using framewell::screenpipe::Manager;

// "Stopped", "Running", ... or {"Error":"..."}. Never fails.
// With `sequenced`, the answer is {"status": ..., "sequence": n}: the page orders it against
// the status events it has heard.
Result<json::Json> screenpipe_status(Manager& manager, bool sequenced = false);
// The HealthDetail (keys in their fixed order) or null. Never fails.
Result<json::OrderedJson> screenpipe_health_detail(Manager& manager,
                                                   const framewell::sync::AppHandle& app);
// The engine's HdState, or the local API's failure text.
Result<json::OrderedJson> screenpipe_hd_state(Manager& manager);
// The engine settings with the worker's saved capture rate. Never fails.
Result<json::OrderedJson> get_screenpipe_config(Manager& manager);

// Starts recording once the clock-in is confirmed: refused while the dependency check has
// not passed; then the engine starts in the log scope of the signed-in user (from `auth`).
// Null, or the failure text.
Result<json::Json> screenpipe_start(Manager& manager, const framewell::sync::AppHandle& app,
                                    const framewell::screenpipe::DependencyStatus& dependencies,
                                    const framewell::sync::auth::SyncAuthState& auth);
// Null, or the stop's failure text.
Result<json::Json> screenpipe_stop(Manager& manager, const framewell::sync::AppHandle& app);
// Pauses sync (saving its state) and stops the engine strictly, so the application can be
// replaced. Null, or why the update must wait; a failure lifts every block again.
Result<json::Json> prepare_app_update(Manager& manager, const framewell::sync::AppHandle& app,
                                      framewell::sync::SyncManager& sync);
// Lifts the blocks of a prepared update. Always null.
Result<json::Json> cancel_app_update(Manager& manager, framewell::sync::SyncManager& sync);

}  // namespace framewell::commands::screenpipe
