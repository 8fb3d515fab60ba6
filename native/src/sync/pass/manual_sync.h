// Sync work the page starts outside the paced loop: one full pass at once (trigger_sync_now,
// at most one accepted request per 10 s, after giving failed media uploads a fresh start),
// and the re-sending of mirror rows that failed before (retry_failed_sync_data, whatever
// their attempts). Both refuse politely while a sync runs, while paused and before
// init_sync, and both leave a sync-action audit.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "sync/engine/engine.h"
#include "sync/engine/mod.h"

namespace framewell::sync {

inline constexpr std::chrono::seconds MANUAL_SYNC_MIN_INTERVAL_SECS{10};
inline constexpr std::string_view MANUAL_SYNC_RATE_LIMITED =
    "Rate limited: wait at least 10 seconds between manual syncs";

// The body of trigger_sync_now.
Result<void> trigger_now(SyncManager& manager);

// The body of retry_failed_sync_data.
Result<void> retry_failed_data(SyncManager& manager);

// The engine's part of the retry: under the run lock, conditions as a scheduled run, then
// the inner retry, then the final status.
Result<void> retry_failed_data(SyncEngine& engine);

// True when the retry went through; false when the state preparation gave no machine id.
Result<bool> retry_failed_data_inner(SyncEngine& engine);

}  // namespace framewell::sync
