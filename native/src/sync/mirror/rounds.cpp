#include "sync/mirror/rounds.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "base/text/strings.h"
#include "cloud_logs/scope.h"
#include "observability/log.h"
#include "sync/engine/engine.h"
#include "sync/mirror/planning.h"
#include "sync/mirror/queries.h"

namespace framewell::sync::engine {
namespace {

using recording_system_client::WorkspaceSync;

// A reply to a request sent under one machine id must not move the progress of another:
// an owner change or a replaced database may rotate the namespace while a round runs.
constexpr std::string_view NAMESPACE_CHANGED =
    "Sync namespace changed during the mirror round; its result was dropped";

Result<void> require_namespace(const PersistedSyncState& state, std::string_view machine_id) {
  if (state.machine_id == machine_id) return {};
  observability::log_warn(ENGINE_LOG_TARGET, "{}", NAMESPACE_CHANGED);
  return fail(std::string(NAMESPACE_CHANGED));
}

void atomic_minimum(std::atomic<std::size_t>& word, std::size_t value) {
  std::size_t current = word.load();
  while (current > value && !word.compare_exchange_weak(current, value)) {
  }
}

void atomic_maximum(std::atomic<std::size_t>& word, std::size_t value) {
  std::size_t current = word.load();
  while (current < value && !word.compare_exchange_weak(current, value)) {
  }
}

std::size_t rows_in(const recording_system_client::MirrorTableRows& tables) {
  std::size_t rows = 0;
  for (const auto& [table, table_rows] : tables) rows += table_rows.size();
  return rows;
}

// Applies a locally built verdict (clicks committed, a row set aside) under the state lock.
Result<void> apply_local_verdict(SyncEngine& engine, const mirror::MirrorPendingBatch& batch,
                                 const MirrorVerdicts& verdicts, std::string_view machine_id,
                                 RetriedMirrorKeys* retried) {
  auto state = engine.persisted.lock();
  if (auto same = require_namespace(*state, machine_id); !same) return same;
  if (auto applied = apply_mirror_sync_response(*state, batch.tables, verdicts); !applied) {
    return applied;
  }
  if (retried != nullptr) remember_retried_mirror_failures(batch.tables, *retried);
  return {};
}

}  // namespace

void cut_mirror_row_budget(std::atomic<std::size_t>& budget, std::atomic<std::size_t>& ceiling,
                           std::size_t rows) {
  atomic_minimum(ceiling, std::max<std::size_t>(rows > 0 ? rows - 1 : 0, 1));
  atomic_minimum(budget, std::max<std::size_t>(rows / 2, 1));
}

void grow_mirror_row_budget(std::atomic<std::size_t>& budget,
                            const std::atomic<std::size_t>& ceiling, std::size_t budget_read,
                            std::size_t rows, base::Clock::Duration elapsed) {
  if (rows != budget_read) return;
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= MIRROR_BUDGET_GROWTH_WINDOW) {
    return;
  }
  const std::size_t step = std::max<std::size_t>(budget_read / 2, 1);
  const std::size_t target = budget_read > std::numeric_limits<std::size_t>::max() - step
                                 ? std::numeric_limits<std::size_t>::max()
                                 : budget_read + step;
  atomic_maximum(budget, std::min(target, ceiling.load()));
}

Result<std::optional<std::string>> ensure_device_registered_for_mirror_sync(
    SyncEngine& engine, const WorkspaceSync& client, std::string_view access_token,
    std::string_view user_id, std::string_view machine_id) {
  const MirrorSupport support = engine.mirror_support.get();
  const std::string stored = engine.persisted.with([](const PersistedSyncState& state) {
    return std::string(strings::trim(state.supabase_device_id.value_or("")));
  });

  if (support == MirrorSupport::Unsupported) return std::optional<std::string>{};
  // While the support is unknown a stored id is not trusted: the registration is what tells
  // whether the server takes mirrored tables.
  if (support == MirrorSupport::Supported && !stored.empty()) {
    return std::optional<std::string>{stored};
  }

  auto reply =
      engine.register_device_with_empty_sync_batch(client, access_token, user_id, machine_id);
  if (!reply) return fail(std::move(reply.error()));

  if (auto same = engine.persisted.with(
          [&](const PersistedSyncState& state) { return require_namespace(state, machine_id); });
      !same) {
    return fail(std::move(same.error()));
  }
  engine.mirror_support.set(reply->mirror_support ? MirrorSupport::Supported
                                                  : MirrorSupport::Unsupported);
  {
    auto state = engine.persisted.lock();
    if (auto same = require_namespace(*state, machine_id); !same) return fail(same.error());
    state->supabase_device_id = reply->device_id;
  }
  if (!reply->mirror_support) return std::optional<std::string>{};
  return std::optional<std::string>{reply->device_id};
}

Result<void> run_mirror_table_sync(SyncEngine& engine, const WorkspaceSync& client,
                                   std::string_view access_token, std::string_view user_id,
                                   std::string_view machine_id,
                                   std::optional<std::size_t> max_rounds, bool retry_failed) {
  if (engine.mirror_support.get() == MirrorSupport::Unsupported) return {};

  RetriedMirrorKeys retried;
  RetriedMirrorKeys* retried_in_run = retry_failed ? &retried : nullptr;
  const bool include_input_events = retry_failed || engine.ui_events_via_mirror.get();
  std::size_t rounds = 0;

  while (true) {
    if (max_rounds && rounds >= *max_rounds) return {};

    mirror::MirrorCursors cursors;
    mirror::MirrorFailedRows failed_rows;
    mirror::MirrorSyncedRowKeys synced_row_keys;
    {
      auto state = engine.persisted.lock();
      if (auto same = require_namespace(*state, machine_id); !same) return same;
      cursors = state->mirror_cursors;
      failed_rows = state->mirror_failed_rows;
      synced_row_keys = state->mirror_synced_row_keys;
    }
    if (retry_failed) filter_retried_mirror_failures(failed_rows, retried);

    auto fetched = await_blocking(cloud_logs::spawn_blocking(
        [cursors = std::move(cursors), failed_rows = std::move(failed_rows),
         synced_row_keys = std::move(synced_row_keys), retry_failed, include_input_events] {
          return mirror::fetch_pending_with_synced_row_keys(
              cursors, failed_rows, synced_row_keys, retry_failed, mirror::MIRROR_MAX_ROW_ATTEMPTS,
              include_input_events);
        }));
    if (!fetched) return fail(std::move(fetched.error()));

    {
      auto state = engine.persisted.lock();
      if (auto same = require_namespace(*state, machine_id); !same) return same;
      prune_missing_mirror_failures(*state, fetched->missing_failed_keys);
    }

    const bool any_rows = std::any_of(fetched->tables.begin(), fetched->tables.end(),
                                      [](const auto& table) { return !table.rows.empty(); });
    if (!any_rows) return {};

    auto device_id =
        ensure_device_registered_for_mirror_sync(engine, client, access_token, user_id, machine_id);
    if (!device_id) return fail(std::move(device_id.error()));
    if (!device_id->has_value()) return {};

    const std::string host = hostname(engine.system_info());
    if (auto same = engine.persisted.with(
            [&](const PersistedSyncState& state) { return require_namespace(state, machine_id); });
        !same) {
      return same;
    }
    const types::SupabaseDevice device = sync_device(user_id, host, machine_id);

    const std::size_t budget_read = engine.mirror_row_budget.load();
    auto plan = plan_mirror_batch_for_request_limit(fetched->tables, user_id, **device_id, device,
                                                    MIRROR_REQUEST_BYTE_CAP, budget_read);
    if (!plan) return fail(std::move(plan.error()));

    if (std::holds_alternative<MirrorNothingToSend>(*plan)) return {};

    if (auto* clicks = std::get_if<MirrorClicksOnly>(&*plan)) {
      MirrorVerdicts verdicts;
      verdicts.emplace("ui_events", types::MirrorTableSyncResult{});
      // Clicks are never sent, so they are not retried rows of this run either.
      if (auto applied = apply_local_verdict(engine, clicks->batch, verdicts, machine_id, nullptr);
          !applied) {
        return applied;
      }
      ++rounds;
      continue;
    }

    if (auto* oversized = std::get_if<MirrorOversized>(&*plan)) {
      observability::log_warn(
          ENGINE_LOG_TARGET,
          "Quarantining oversized mirror row before upload: {} bytes exceeds {} byte request cap",
          oversized->bytes, MIRROR_REQUEST_BYTE_CAP);
      auto verdicts = oversized_mirror_processed_tables(oversized->batch, oversized->bytes,
                                                        MIRROR_REQUEST_BYTE_CAP);
      if (auto applied =
              apply_local_verdict(engine, oversized->batch, verdicts, machine_id, retried_in_run);
          !applied) {
        return applied;
      }
      ++rounds;
      continue;
    }

    const auto& request = std::get<MirrorRequestBatch>(*plan);
    const auto started = engine.clock().now();
    const std::size_t rows = rows_in(request.payload_tables);
    observability::log_debug(ENGINE_LOG_TARGET, "Mirror sync batch started: bytes={}, rows={}",
                             request.body_bytes, rows);

    SyncBatchPayload payload(device);
    payload.tables = &request.payload_tables;
    auto reply = client.sync_batch(access_token, payload);
    if (!reply) {
      if (reply.error().find(SYNC_BUDGET_EXCEEDED) != std::string::npos) {
        cut_mirror_row_budget(engine.mirror_row_budget, engine.mirror_row_budget_ceiling, rows);
      }
      return fail(std::move(reply.error()));
    }

    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    for (const auto& [table, verdict] : reply->processed_tables) {
      accepted += verdict.accepted;
      rejected += verdict.rejected.size();
    }
    observability::log_debug(
        ENGINE_LOG_TARGET,
        "Mirror sync batch finished: bytes={}, accepted={}, rejected={}, "
        "duration_ms={}, supported={}",
        request.body_bytes, accepted, rejected,
        std::chrono::duration_cast<std::chrono::milliseconds>(engine.clock().now() - started)
            .count(),
        reply->mirror_support);

    if (auto same = engine.persisted.with(
            [&](const PersistedSyncState& state) { return require_namespace(state, machine_id); });
        !same) {
      return same;
    }
    if (!reply->mirror_support) {
      engine.mirror_support.set(MirrorSupport::Unsupported);
      return {};
    }

    {
      auto state = engine.persisted.lock();
      if (auto same = require_namespace(*state, machine_id); !same) return same;
      if (auto applied =
              apply_mirror_sync_response(*state, request.batch.tables, reply->processed_tables);
          !applied) {
        return applied;
      }
      if (retry_failed) remember_retried_mirror_failures(request.batch.tables, retried);
      state->supabase_device_id = reply->device_id;
    }

    grow_mirror_row_budget(engine.mirror_row_budget, engine.mirror_row_budget_ceiling, budget_read,
                           rows, engine.clock().now() - started);
    ++rounds;
  }
}

}  // namespace framewell::sync::engine
