// The read side of table mirroring: opens the capture engine's database read-only, checks
// that a mirrored table and its required columns exist, and fetches a table's rows —
// recorded failed rows first, one at a time, then the rows pending after its cursor.
//
// Three entry points serve the rest of the agent: one mirror round's fetch, the input
// events of a checkpoint, and the pending/failed counts of the statistics. Each opens its
// own connection and does blocking work, so callers run it on the blocking pool. Nothing
// here writes the capture database or the persisted sync state; callers pass copies of the
// three mirror maps and apply the results themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "sqlite/connection.h"
#include "sync/mirror/catalogue.h"
#include "sync/mirror/rows.h"
#include "sync/types/mirror_records.h"

namespace framewell::sync::mirror {

// Rows per table per round; tables marked `small_batch` get the smaller limit.
inline constexpr std::size_t MIRROR_FETCH_ROW_LIMIT = 100;
inline constexpr std::size_t MIRROR_SMALL_BATCH_FETCH_ROW_LIMIT = 25;
// Input events per checkpoint fetch.
inline constexpr std::size_t MIRROR_CHECKPOINT_ROW_LIMIT = 500;
// A failed row is fetched again only while its attempts are below this (manual retries
// ignore it).
inline constexpr std::uint32_t MIRROR_MAX_ROW_ATTEMPTS = 3;

// A round's row limit for the table.
std::size_t fetch_row_limit(const MirrorTableSpec& table_entry);

// Copies of the persisted state's mirror maps; a table without an entry has a zero cursor,
// no failed rows and no synced keys.
using MirrorCursors = std::unordered_map<std::string, types::MirrorCursorState>;
using MirrorFailedRows = std::unordered_map<std::string, std::vector<types::MirrorFailedRow>>;
using MirrorSyncedRowKeys = std::unordered_map<std::string, std::vector<types::MirrorRowKey>>;

// `<home>/.screenpipe/db.sqlite`; fails when there is no home directory or no such file.
Result<std::filesystem::path> db_path();
// A new read-only connection with a 5 s busy timeout, so the capture engine's short write
// locks are waited out.
Result<sqlite::Connection> open_db();

Result<bool> table_exists(const sqlite::Connection& connection, sqlite::Identifier table);
// False, with a warning naming the missing columns, when a required column is absent.
Result<bool> table_is_compatible(const sqlite::Connection& connection,
                                 const MirrorTableSpec& table_entry);

// "CAST(column AS type)" for a present column, "NULL" for a missing optional one.
Result<std::string> select_expr(const sqlite::Connection& connection,
                                const MirrorTableSpec& table_entry, const MirrorColumnSpec& column);
Result<std::string> order_clause(const sqlite::Connection& connection,
                                 const MirrorTableSpec& table_entry);

// Runs one SELECT of the table's catalogue columns; rows in query order.
Result<std::vector<MirrorRow>> fetch_rows(const sqlite::Connection& connection,
                                          const MirrorTableSpec& table_entry,
                                          std::string_view where_clause, std::string_view order_by,
                                          std::size_t row_limit, bool is_retry);

// One table: eligible failed rows first (all of them when `retry` is set, else those with
// fewer than `attempt_limit` attempts), then — unless `retry` — pending rows after the
// cursor, up to `row_limit` in all.
Result<TablePendingRows> fetch_table_pending(const sqlite::Connection& connection,
                                             const MirrorTableSpec& table_entry,
                                             const MirrorCursors& cursors,
                                             const MirrorFailedRows& failed_rows,
                                             const MirrorSyncedRowKeys& synced_row_keys, bool retry,
                                             std::uint32_t attempt_limit, std::size_t row_limit);

// One mirror round: `recording_gaps`, `frames`, and `ui_events` when asked, in catalogue order.
Result<MirrorPendingBatch> fetch_pending_with_synced_row_keys(
    const MirrorCursors& cursors, const MirrorFailedRows& failed_rows,
    const MirrorSyncedRowKeys& synced_row_keys, bool retry, std::uint32_t attempt_limit,
    bool include_input_events);

// Up to MIRROR_CHECKPOINT_ROW_LIMIT input events for a checkpoint.
Result<MirrorPendingBatch> fetch_pending_ui_events_with_synced_row_keys(
    const MirrorCursors& cursors, const MirrorFailedRows& failed_rows,
    const MirrorSyncedRowKeys& synced_row_keys, bool retry, std::uint32_t attempt_limit);

// Pending and failed rows of the three tables a round reads. No capture database counts as
// nothing pending, not as an error.
Result<MirrorCounts> count_pending_with_synced_row_keys(const MirrorCursors& cursors,
                                                        const MirrorFailedRows& failed_rows,
                                                        const MirrorSyncedRowKeys& synced_row_keys,
                                                        std::uint32_t attempt_limit);

}  // namespace framewell::sync::mirror
