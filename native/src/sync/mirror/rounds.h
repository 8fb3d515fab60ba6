// Mirror rounds: how the rows of the mirrored capture tables reach the workspace server.
// Each round reads a slice of pending rows, packs what fits into one ingest request (its
// `tables` member; the capture collections stay empty) and records the server's per-table
// verdicts in the engine's persisted state. A sync pass allows one round; the manual
// failed-data retry runs rounds until no recorded failure is left to try.
//
// Around the rows the rounds keep three pieces of engine-wide knowledge: whether the server
// accepts mirrored tables at all (`mirror_support`), the server's id for this device (every
// mirrored row carries it, so the device is registered first when needed), and how many
// rows one request may carry (`mirror_row_budget`), which shrinks when the server refuses a
// request as too large and grows back after fast, full requests.
//
// The rounds change the persisted state only in memory; the caller saves it afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time/clock.h"
#include "sync/recording_system_client/client.h"

namespace framewell::sync {
class SyncEngine;
}

namespace framewell::sync::engine {

// The code a server writes into a refusal of a request that carried too many rows.
inline constexpr std::string_view SYNC_BUDGET_EXCEEDED = "SYNC_BUDGET_EXCEEDED";
// A full request that took at least this long does not raise the budget.
inline constexpr std::chrono::seconds MIRROR_BUDGET_GROWTH_WINDOW{20};

// After a refusal of `rows` rows: the ceiling drops to max(rows - 1, 1) and the budget to
// max(rows / 2, 1), each only downwards (atomic minimums, the ceiling first).
void cut_mirror_row_budget(std::atomic<std::size_t>& budget, std::atomic<std::size_t>& ceiling,
                           std::size_t rows);

// After applied verdicts: when the request carried exactly `budget_read` rows (the budget
// read before planning) and took under MIRROR_BUDGET_GROWTH_WINDOW, the budget rises to
// budget_read + max(budget_read / 2, 1), never above the ceiling and never downwards.
void grow_mirror_row_budget(std::atomic<std::size_t>& budget,
                            const std::atomic<std::size_t>& ceiling, std::size_t budget_read,
                            std::size_t rows, base::Clock::Duration elapsed);

// The server's id for this device if the server accepts mirrored tables, registering the
// device with an empty batch when the support is not yet known or no id is stored. No id
// means the server does not take mirrored rows.
Result<std::optional<std::string>> ensure_device_registered_for_mirror_sync(
    SyncEngine& engine, const recording_system_client::WorkspaceSync& client,
    std::string_view access_token, std::string_view user_id, std::string_view machine_id);

// Runs mirror rounds until `max_rounds` rounds were applied (none: no limit) or nothing is
// left to send. `retry_failed` re-sends only recorded failures, each at most once per run,
// and always includes input events. Call under the engine's run lock. The rows are sent
// under `machine_id`; should the namespace be rotated meanwhile, the run stops without
// letting a reply touch the new namespace.
Result<void> run_mirror_table_sync(SyncEngine& engine,
                                   const recording_system_client::WorkspaceSync& client,
                                   std::string_view access_token, std::string_view user_id,
                                   std::string_view machine_id,
                                   std::optional<std::size_t> max_rounds, bool retry_failed);

}  // namespace framewell::sync::engine
