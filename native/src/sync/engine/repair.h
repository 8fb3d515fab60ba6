// Keeping the persisted progress valid. The cursors and counters of PersistedSyncState
// record how far the capture database has been delivered, and they only mean something for
// one owner (user and workspace server) and one capture database file. When either changes,
// the progress is thrown away and the installation presents itself to the server under a
// new machine id (a rotation of the remote device namespace), so everything is delivered
// again from the first row instead of continuing someone else's progress.
//
// The decisions are pure functions over the state; `SyncEngine::prepare_telemetry_scope`
// (declared in sync/engine.h) applies them before anything is sent in a user's name. The
// capture engine's health check uses `local_db_repair_decision` too.
#pragma once

#include <string_view>

#include "sync/db_reader/counts.h"
#include "sync/types/types.h"

namespace framewell::sync::engine {

struct OwnerNamespaceDecision {
  // The owner changed: rotate.
  bool rotate = false;
  // Write the given user id and server address into the state.
  bool record_owner = false;

  friend bool operator==(const OwnerNamespaceDecision&, const OwnerNamespaceDecision&) = default;
};

struct LocalDbRepairDecision {
  // The capture database was replaced or reset: rotate.
  bool rewind = false;
  // Write the current fingerprint into the state.
  bool record_fingerprint = false;

  friend bool operator==(const LocalDbRepairDecision&, const LocalDbRepairDecision&) = default;
};

// Stored and given texts are compared trimmed of Unicode white space; a stored text that
// is blank counts as absent. An owner is recorded without rotation only into a state that
// carries no progress: progress without a complete owner record belongs to someone else.
OwnerNamespaceDecision owner_namespace_decision(const types::PersistedSyncState& state,
                                                std::string_view user_id,
                                                std::string_view workspace_url);

// Rewind when any cursor lies above the database's highest id (the OCR cursor only when
// the database has OCR) or the stored fingerprint differs from the current one.
LocalDbRepairDecision local_db_repair_decision(const types::PersistedSyncState& state,
                                               const db_reader::LocalMaxIds& max_ids,
                                               std::string_view fingerprint);

// Whether the state holds any delivery progress: a device id, a cursor, a counter or a
// mirror record.
bool carries_progress(const types::PersistedSyncState& state);

// The seven cursors and the nine counters to 0, the two upload errors cleared, the mirror
// maps emptied. Nothing else changes.
void reset_sync_cursors_and_upload_counters(types::PersistedSyncState& state);
// New machine id, no device id, the given owner (trimmed), progress reset. The fingerprint
// stays.
void reset_persisted_state_after_owner_change(types::PersistedSyncState& state,
                                              std::string_view user_id,
                                              std::string_view workspace_url);
// The given fingerprint, new machine id, no device id, progress reset. The owner stays.
void reset_persisted_state_after_local_db_reset(types::PersistedSyncState& state,
                                                std::string_view fingerprint);

}  // namespace framewell::sync::engine
