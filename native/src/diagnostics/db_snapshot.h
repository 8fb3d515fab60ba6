// A consistent copy of the capture engine's database for the diagnostics archive, taken
// while the engine may be writing it: one read snapshot is pinned inside a transaction on
// a read-only connection, then SQLite's online backup copies exactly that state into a
// staged temporary file, 256 pages at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "diagnostics/archive.h"
#include "diagnostics/control.h"

namespace framewell::diagnostics {

// The staged copy of "db.sqlite" in `data_dir`; nothing when there is no database file.
// A database that stays busy or locked for 5 s fails with a text that asks for a retry.
Result<std::optional<TempFile>> snapshot_screenpipe_db(const std::filesystem::path& data_dir,
                                                       const CollectionControl& control);

// The same for any live database at `path`, whose owner the failure texts name ("Cloud
// log database ..."). Our own databases are copied this way too, never by opening their
// files: this process may hold one open (the log queue), and closing any descriptor of a
// file drops every POSIX lock the process holds on it, SQLite's included; SQLite's own
// connections share those locks and leave them in place.
Result<std::optional<TempFile>> snapshot_sqlite_db(const std::filesystem::path& path,
                                                   std::string_view owner,
                                                   const CollectionControl& control);

}  // namespace framewell::diagnostics
