// The persisted sync state on disk: where it lives, how it is read back tolerantly at
// start-up (old, partial or damaged content keeps whatever still fits), and how it is
// saved crash-safely. Also keeps the record of where the last load found the state, for
// the sync diagnostics.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"
#include "sync/types/types.h"

namespace framewell::sync::state {

using types::LoadDiagnostics;
using types::PersistedSyncState;

// Earlier versions kept the state under this key of this key-value store of the page.
inline constexpr std::string_view LEGACY_STORE_NAME = "sync-state.json";
inline constexpr std::string_view LEGACY_STATE_KEY = "sync_state";

// ~/.screenpipe/velto-sync-state.json, resolved at call time. Fails with "Could not
// determine home directory". The file need not exist.
Result<std::filesystem::path> sync_state_path();

// Takes every known key whose JSON type fits and keeps the default for the rest, then
// migrates older layouts. Fails only when the value is not an object. `unread_keys`, when
// given, receives the keys whose value was there but not taken as written (a wrong type, a
// number out of range, a negative cursor, a map with an entry that does not read) and the
// keys this version does not know: saving the record would lose them.
Result<PersistedSyncState> decode_state_value(const json::Json& value,
                                              std::vector<std::string>* unread_keys = nullptr);

// Creates the folder if needed and replaces the file crash-safely (owner-only). Fails
// without writing for a durable file the last load could not read (see load).
Result<void> write_state_file(const std::filesystem::path& path, const PersistedSyncState& state);

// Writes the record to sync_state_path().
Result<void> save(const PersistedSyncState& state);

// Reads one key of a named key-value store: the stored value, nothing when the key is
// absent, or why the store could not be opened.
using LegacyStoreReader = std::function<Result<std::optional<json::Json>>(
    std::string_view store_name, std::string_view key)>;

// The page's stores: JSON object files named after the store in the application data
// directory. A missing file is an empty store.
Result<std::optional<json::Json>> read_app_data_store(std::string_view store_name,
                                                      std::string_view key);

// Tries the durable file, then the legacy store entry (which it then writes to the durable
// file; the entry itself stays), then a fresh default record. Records the outcome in
// LAST_LOAD_DIAGNOSTICS.
//
// A durable file that is there but unusable is never written over (base/files/state_file.h):
//  - one that cannot be read (a link, a FIFO, no permission, an I/O error) is held: the
//    default record comes back, and until the next load write_state_file refuses that path
//    and held_state_file_error says why, so that the engine runs no pass from it;
//  - one that is not UTF-8, does not parse (a key given twice anywhere included) or is no
//    object is kept aside intact (fs::keep_aside) before the legacy entry or a fresh record
//    takes its place;
//  - one that decodes but holds values this version cannot take (or keys it does not
//    know) is kept aside too, and the values that did read are used.
// last_load_error and the log name the kept file. When the file cannot be moved aside, the
// path is held as for a file that cannot be read; so is a file replaced at the path between
// its reading and its move (only the file that was read is ever moved).
PersistedSyncState load(const LegacyStoreReader& legacy_store = read_app_data_store);

// Why the durable file (at today's sync_state_path) is kept from writes since the last
// load, if it is.
std::optional<std::string> held_state_file_error();

// One LoadDiagnostics behind a lock; starts as the record of "nothing loaded yet".
class LoadDiagnosticsCell {
 public:
  LoadDiagnostics get() const;
  void set(LoadDiagnostics diagnostics);

 private:
  mutable std::mutex mutex_;
  LoadDiagnostics diagnostics_;
};

extern LoadDiagnosticsCell LAST_LOAD_DIAGNOSTICS;

LoadDiagnostics get_last_load_diagnostics();
void set_last_load_diagnostics(LoadDiagnostics diagnostics);

}  // namespace framewell::sync::state
