// The page's sync commands: turn sync on (init_sync), pause and resume it, run a pass now,
// re-send failed mirror rows, and read the status and the diagnostics. Each takes the
// managed SyncManager and replies with a JSON value or fails with a text.
#pragma once

#include "base/result.h"
#include "base/text/json.h"
#include "sync/engine/engine.h"
#include "sync/engine/mod.h"

namespace framewell::commands::sync {

// Arguments {"workspaceUrl", "apiKey"}, both texts. Null, or "Workspace URL must use HTTP
// or HTTPS" / "Failed to create HTTP client: ..." with nothing changed.
Result<json::Json> init_sync(framewell::sync::SyncManager& sync, const json::Json& arguments,
                             framewell::sync::AppHandle app_handle);
Result<json::Json> pause_sync(framewell::sync::SyncManager& sync);
Result<json::Json> resume_sync(framewell::sync::SyncManager& sync);
// Null when the pass ran or was refused; the rate-limit text, a media-state save failure or
// the pass's error otherwise.
Result<json::Json> trigger_sync_now(framewell::sync::SyncManager& sync);
Result<json::Json> retry_failed_sync_data(framewell::sync::SyncManager& sync);
// The SyncStats record, keys in their fixed order.
Result<json::OrderedJson> get_sync_status(framewell::sync::SyncManager& sync);
// The SyncDiagnostics record, keys in their fixed order.
Result<json::OrderedJson> get_sync_diagnostics(framewell::sync::SyncManager& sync);

}  // namespace framewell::commands::sync
