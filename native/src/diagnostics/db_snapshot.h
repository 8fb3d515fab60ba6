// A consistent copy of the capture engine's database for the diagnostics archive, taken
// while the engine may be writing it: one read snapshot is pinned inside a transaction on
// a read-only connection, then SQLite's online backup copies exactly that state into a
// staged temporary file, 256 pages at a time.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "diagnostics/archive.h"
#include "diagnostics/control.h"

namespace framewell::diagnostics {

// The staged copy of "db.sqlite" in `data_dir`; nothing when there is no database file.
// A database that stays busy or locked for 5 s fails with a text that asks for a retry.
Result<std::optional<TempFile>> snapshot_screenpipe_db(const std::filesystem::path& data_dir,
                                                       const CollectionControl& control);

}  // namespace framewell::diagnostics
