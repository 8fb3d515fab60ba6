// The sync statistics the page polls (get_sync_status, every 30 s) and the pass logs after
// every run: status and blockers, cursors and counters, what still waits in the capture
// database and the mirrored tables, recording storage and whether the session files read.
//
// Gathering them never fails and never takes the run lock: it runs beside a pass, each cell
// read on its own, and every expensive part runs on the blocking pool. The pending capture
// counts come from the last completed pass when it left some, and a storage measurement is
// reused for RECORDING_STORAGE_CACHE_SECS.
#pragma once

#include <chrono>

#include "sync/engine/engine.h"
#include "sync/types/status_records.h"

namespace framewell::sync::engine {

// A measurement younger than this (in whole seconds) is reused.
inline constexpr std::chrono::seconds RECORDING_STORAGE_CACHE_SECS{300};

types::SyncStats get_stats(SyncEngine& engine);

}  // namespace framewell::sync::engine
