// The page's storage-cleanup commands: change the settings, and run a cleanup pass now.
// Each takes the managed SyncManager and replies with a JSON value or fails with a text.
#pragma once

#include "base/result.h"
#include "base/text/json.h"
#include "sync/engine/mod.h"

namespace framewell::commands::cleanup {

// Arguments {"enabled": boolean, "retentionDays": whole number 0..4,294,967,295}; anything
// else is refused before anything is stored. Null, or the text of a failed save.
Result<json::Json> set_cleanup_config(framewell::sync::SyncManager& sync,
                                      const json::Json& arguments);

// The pass's CleanupStats, or its failure text.
Result<json::OrderedJson> trigger_cleanup_now(framewell::sync::SyncManager& sync);

}  // namespace framewell::commands::cleanup
