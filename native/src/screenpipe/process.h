// What every start, stop, recovery and update preparation of the engine shares: the
// application data directory (which holds the engine's pid file) and the one process-wide
// launch lock that keeps those operations from overlapping.
#pragma once

#include <filesystem>

#include "base/fair_lock.h"
#include "base/result.h"

namespace framewell::screenpipe::process {

// The user's configuration directory joined with "velto-framewell", resolved at call time.
Result<std::filesystem::path> app_data_dir();

// Fair: waiters get it in the order they asked, so a recovery that keeps coming back cannot
// overtake a stop that has been waiting.
extern base::FairLock RUVUZEPIPE_LAUNCH_LOCK;

// Waits for RUVUZEPIPE_LAUNCH_LOCK; it is free again when the guard is released or dropped.
base::FairLock::Guard acquire_launch_guard();

}  // namespace framewell::screenpipe::process
