// Driving the storage cleanup: one run with the sync engine's state (the upload state
// judged under the engine's upload-state lock for the whole run, the statistics published
// afterwards), the 30 s tick that decides whether a run is due, and the two settings
// operations behind the page's commands.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "sync/cleanup/pass.h"
#include "sync/engine/engine.h"
#include "sync/engine/mod.h"

namespace framewell::sync::cleanup {

// One pass with the persisted state and the upload state as they are now; compacts the
// upload state from its result, drops the entries nobody can consult again, and publishes
// its statistics. An upload state that cannot be read fails the run before anything is
// deleted.
// A stop requested meanwhile cuts the pass short (see CleanupInputs::stop).
Result<types::CleanupStats> run_cleanup_now(SyncEngine& engine, bool enabled,
                                            std::uint32_t retention_days,
                                            std::stop_token stop = {});

// Strips the upload entries of the deleted files and refreshes the upload counters, and
// drops the entries whose files are gone and whose rows are among `rows_gone` (unless a
// session file still waiting to be sent names the video). The caller holds the
// upload-state lock.
Result<void> compact_deleted_media_entries_locked(SyncEngine& engine,
                                                  const CleanupRunResult& result,
                                                  media_state::MediaRowIds rows_gone = {});

// Stores the settings and saves the sync state; a failed save is reported.
Result<void> set_cleanup_config(SyncEngine& engine, bool enabled, std::uint32_t retention_days);

// A full pass with the stored retention, whether or not automatic cleanup is on.
Result<types::CleanupStats> trigger_cleanup_now(SyncManager& manager);

// The body of the cleanup timer. A failure is logged as a warning once, and again only
// after a success or a different failure.
class CleanupTick {
 public:
  void run(SyncEngine& engine, std::stop_token stop = {});

 private:
  Result<void> attempt(SyncEngine& engine, std::stop_token stop);
  std::optional<std::string> remembered_failure_;
};

}  // namespace framewell::sync::cleanup
