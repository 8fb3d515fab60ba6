// The page's hand-over of the worker's session to the native side: after a sign-in or a
// refresh (set_sync_auth), after a sign-out (clear_sync_auth), and when the session could
// not be refreshed (suppress_sync_auth). Each replies null; once its arguments are read,
// none can fail.
#pragma once

#include "base/result.h"
#include "base/text/json.h"
#include "sync/engine/mod.h"

namespace framewell::commands::sync {

// Arguments {"accessToken", "userId"}, both texts (empty ones are stored as they are).
Result<json::Json> set_sync_auth(framewell::sync::SyncManager& sync, const json::Json& arguments);
Result<json::Json> clear_sync_auth(framewell::sync::SyncManager& sync);
Result<json::Json> suppress_sync_auth(framewell::sync::SyncManager& sync);

}  // namespace framewell::commands::sync
