// The agent's one way into the capture engine's database for reading: where it lies, how
// it is opened (read-only, one connection per read, 5 s busy timeout), the schema probes
// every reader adapts its SQL with, and the fingerprint that tells one database file from
// a recreated one.
//
// The engine owns the file and changes its schema between versions, so nothing here is
// cached: every call resolves the path and probes the schema anew.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sqlite/connection.h"

namespace framewell::sync::db_reader {

// ~/.screenpipe/db.sqlite, checked to exist (symbolic links followed).
Result<std::filesystem::path> db_path();

// A fresh read-only connection (SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, extended
// result codes, 5000 ms busy timeout). Use it on one thread and drop it before returning.
Result<sqlite::Connection> open_db();

// Only real tables count, not views or indexes; names compare case-sensitively.
Result<bool> table_exists(const sqlite::Connection& connection, std::string_view table);
// False for a table that does not exist. The table name must be a plain identifier
// ([a-z_][a-z0-9_]*): it is written into the probe's text.
Result<bool> has_column(const sqlite::Connection& connection, std::string_view table,
                        std::string_view column);
// Whether the chunk table has an end-time column (end_time, end_timestamp, end_ts,
// ended_at).
Result<bool> has_end_time_column(const sqlite::Connection& connection, std::string_view table);
// The same, with a failed probe counting as absent.
bool has_any_column(const sqlite::Connection& connection, std::string_view table);

// The text trimmed of Unicode white space, or nothing when nothing remains.
std::optional<std::string> first_non_empty(std::optional<std::string> text);

// Whether the database exists and holds `frames` and `audio_transcriptions`.
bool recording_schema_ready();
// Whether frames can be tied to recording sessions through `ui_events` (it has
// `session_id` and `timestamp`). A failed probe counts as no.
bool session_lookup_available(const sqlite::Connection& connection);

// "v1:path=<canonical path>:created=<birth time ns or 0>:unix:dev=<dev>:ino=<inode>".
// It changes when the file is deleted and recreated, not when it is written.
Result<std::string> local_db_fingerprint();

// The database file a connection reads, as opposed to the one its path names now: the
// engine may have put another file at the path since the connection opened it.
struct HeldDbFile {
  // local_db_fingerprint's text for that file (under the path the connection opened).
  std::string fingerprint;
  // Its last modification, nanoseconds since the Unix epoch.
  std::int64_t modified_ns = 0;
};
// Read for the file SQLite reads for the connection's main database
// (sqlite::Connection::file_id), through its path. Fails, saying why, when that file cannot
// be told for certain: it is not known, or the path no longer names it.
Result<HeldDbFile> held_db_file(const sqlite::Connection& connection);

}  // namespace framewell::sync::db_reader
