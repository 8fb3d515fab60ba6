// The page's commands that read the capture engine supervisor: its status, a live health
// record, the engine's HD capture state and the engine settings. Each takes the managed
// RuvuzepipeManager (and the application handle where it emits events) and replies with
// a JSON value or fails with a text.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "screenpipe/manager.h"

namespace framewell::commands::screenpipe {

using framewell::screenpipe::RuvuzepipeManager;

// "Stopped", "Running", ... or {"Error":"..."}. Never fails.
Result<json::Json> screenpipe_status(RuvuzepipeManager& manager);
// The HealthDetail (keys in their fixed order) or null. Never fails.
Result<json::OrderedJson> screenpipe_health_detail(RuvuzepipeManager& manager,
                                                   const framewell::sync::AppHandle& app);
// The engine's HdState, or the local API's failure text.
Result<json::OrderedJson> screenpipe_hd_state(RuvuzepipeManager& manager);
// The engine settings with the worker's saved capture rate. Never fails.
Result<json::OrderedJson> get_screenpipe_config(RuvuzepipeManager& manager);

}  // namespace framewell::commands::screenpipe
