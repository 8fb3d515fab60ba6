// The pure logic on both sides of a mirror request: choosing which fetched rows go into one
// ingest request (within the byte cap and the row budget), the local verdict for a row too
// large to send at all, and recording the server's per-table verdicts in the persisted
// state (cursors, failed rows with attempt counts, synced keys, the synced-row count).
//
// Nothing here locks, blocks or sends. The mirror rounds and the input-event checkpoints
// call these functions with the engine's persisted state held under its lock; every change
// to the persisted mirror progress goes through `apply_mirror_sync_response`, so the server's
// verdicts, the quarantine of oversized rows and the checkpoint commits follow one set of
// rules.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"
#include "sync/mirror/queries.h"
#include "sync/mirror/rows.h"
#include "sync/recording_system_client/ingest.h"
#include "sync/types/types.h"

namespace framewell::sync::engine {

// The largest request body, in bytes of compact JSON, of a mirror request and of an
// input-event checkpoint. A body of exactly this size still fits.
inline constexpr std::size_t MIRROR_REQUEST_BYTE_CAP = 921'600;

// Table name to the server's (or a locally built) verdict for that table.
using MirrorVerdicts = std::unordered_map<std::string, types::MirrorTableSyncResult>;
// Per table, the failed rows a manual retry run has already sent once.
using RetriedMirrorKeys = std::unordered_map<std::string, std::unordered_set<types::MirrorRowKey>>;

// The length of `value` written as compact JSON (as `json::dump_compact` writes it, invalid
// UTF-8 replaced), counted without building the text.
Result<std::size_t> compact_json_length(const json::Json& value);

// An input event that records a click without any click: `event_type` exactly "click" and
// an integer `click_count` of 0 or less. Such rows are never sent, but they are committed
// with the rows around them so the cursor moves past them.
bool is_empty_click(const json::Json& payload);

// A planned request: the rows it came from (per table, in fetch order, empty clicks
// included), the row objects as they go into the body's `tables`, and the exact length of
// the compact JSON body.
struct MirrorRequestBatch {
  mirror::MirrorPendingBatch batch;
  recording_system_client::MirrorTableRows payload_tables;
  std::size_t body_bytes = 0;
};

struct MirrorNothingToSend {};
// Every planned row is an empty click: commit them locally, send nothing.
struct MirrorClicksOnly {
  mirror::MirrorPendingBatch batch;
};
// The first sendable row makes a request larger than the cap on its own.
struct MirrorOversized {
  mirror::MirrorPendingBatch batch;  // that one row
  std::size_t bytes = 0;             // the size of the request carrying it alone
};

using MirrorRequestPlan =
    std::variant<MirrorNothingToSend, MirrorClicksOnly, MirrorOversized, MirrorRequestBatch>;

// Chooses the leading fetched rows (in walk order: tables as given, rows as fetched) that
// fit into one request of at most `byte_cap` bytes and `row_budget` rows (0 counts as 1).
// The plan is always a prefix: a row that does not fit ends the walk. Each row is
// serialised once and the body length is kept by adding, so planning costs the same as
// one serialisation of the body; the length equals that of the body `sync_batch` sends.
// Fails only with "Failed to size mirror sync payload: {}".
Result<MirrorRequestPlan> plan_mirror_batch_for_request_limit(
    std::span<const mirror::MirrorTableBatch> tables, std::string_view user_id,
    std::string_view device_id, const types::SupabaseDevice& device, std::size_t byte_cap,
    std::size_t row_budget);

// The failure text of a row that cannot be sent because of its size.
std::string oversized_mirror_row_error(std::size_t bytes, std::size_t cap);

// The local verdict for rows that are never sent because of their size: every row of every
// table rejected with `oversized_mirror_row_error`, nothing accepted.
MirrorVerdicts oversized_mirror_processed_tables(const mirror::MirrorPendingBatch& batch,
                                                 std::size_t bytes, std::size_t cap);

// Checks the verdicts against the planned rows and records them, table by table in the
// given order. A failed check ends the application with its text; the tables before it stay
// applied, the failing one and those after it are untouched. Look-ups in the failed-row
// and synced-key lists go through hash indexes built once per table, so the cost grows
// with the rows applied plus the lists' length, never with their product.
Result<void> apply_mirror_sync_response(types::PersistedSyncState& state,
                                        std::span<const mirror::MirrorTableBatch> planned,
                                        const MirrorVerdicts& verdicts);

// Forgets recorded failures whose rows the fetch no longer finds.
void prune_missing_mirror_failures(
    types::PersistedSyncState& state,
    const std::map<std::string, std::vector<types::MirrorRowKey>>& missing_failed_keys);

// In a manual retry run: drops from the round's copy of the failed rows those already sent
// in this run, then every table left without failures.
void filter_retried_mirror_failures(mirror::MirrorFailedRows& failed_rows,
                                    const RetriedMirrorKeys& retried);

// In a manual retry run: remembers the planned rows that were retries.
void remember_retried_mirror_failures(std::span<const mirror::MirrorTableBatch> planned,
                                      RetriedMirrorKeys& retried);

}  // namespace framewell::sync::engine
