#include "sync/mirror/checkpoint.h"

#include <array>
#include <exception>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/text/strings.h"
#include "cloud_logs/scope.h"
#include "http/client.h"
#include "observability/log.h"
#include "sync/engine/engine.h"
#include "sync/mirror/planning.h"
#include "sync/mirror/queries.h"

namespace framewell::sync::checkpoint {
namespace {

using mirror::MirrorPendingBatch;
using mirror::MirrorRow;
using mirror::MirrorTableBatch;
using recording_system_client::WorkspaceSync;

constexpr std::string_view INPUT_EVENTS_TABLE = "ui_events";

// The reply to a request sent under one machine id must not move the progress of another:
// an owner change or a replaced database may rotate the namespace while events are on the
// network.
constexpr std::string_view NAMESPACE_CHANGED =
    "Sync namespace changed during the input-event checkpoint; its result was dropped";

Result<void> require_namespace(const types::PersistedSyncState& state,
                               std::string_view machine_id) {
  if (state.machine_id == machine_id) return {};
  observability::log_warn(ENGINE_LOG_TARGET, "{}", NAMESPACE_CHANGED);
  return fail(std::string(NAMESPACE_CHANGED));
}

// The recording session a row belongs to: its `session_id` when that is a string.
std::optional<std::string> session_of(const MirrorRow& row) {
  if (!row.payload.is_object()) return std::nullopt;
  auto session = row.payload.find("session_id");
  if (session == row.payload.end() || !session->is_string()) return std::nullopt;
  return session->get<std::string>();
}

MirrorPendingBatch input_event_batch(std::vector<MirrorRow> rows) {
  MirrorPendingBatch batch;
  batch.tables.push_back(MirrorTableBatch{std::string(INPUT_EVENTS_TABLE), std::move(rows)});
  return batch;
}

std::uint64_t events_in(const MirrorPendingBatch& batch) {
  std::uint64_t events = 0;
  for (const auto& table : batch.tables) {
    for (const auto& row : table.rows) {
      if (!engine::is_empty_click(row.payload)) ++events;
    }
  }
  return events;
}

// Applies a verdict for `ui_events` under the state lock and saves the result.
Result<void> apply_and_save(SyncEngine& engine, const MirrorPendingBatch& batch,
                            const engine::MirrorVerdicts& verdicts, std::string_view machine_id) {
  types::PersistedSyncState snapshot;
  {
    auto state = engine.persisted.lock();
    if (auto same = require_namespace(*state, machine_id); !same) return same;
    if (auto applied = engine::apply_mirror_sync_response(*state, batch.tables, verdicts);
        !applied) {
      return applied;
    }
    snapshot = *state;
  }
  engine.persist_snapshot(snapshot);
  return {};
}

}  // namespace

CheckpointDevice checkpoint_device(const types::SupabaseDevice& device) {
  return CheckpointDevice{device.device_name, device.machine_id, device.os_name.value_or(""),
                          device.os_version.value_or("")};
}

json::OrderedJson to_json(const CheckpointDevice& device) {
  json::OrderedJson value = json::OrderedJson::object();
  value["device_name"] = device.device_name;
  value["machine_id"] = device.machine_id;
  value["os_name"] = device.os_name;
  value["os_version"] = device.os_version;
  return value;
}

Result<std::string> checkpoint_request_json(const CheckpointRequest& request) {
  try {
    std::string body = "{\"device\":";
    body += json::dump_compact(to_json(request.device));
    body += ",\"ui_events\":[";
    bool first = true;
    for (const json::Json& event : request.ui_events) {
      if (!first) body += ',';
      first = false;
      body += json::dump_compact(event);
    }
    body += "]}";
    return body;
  } catch (const std::exception& error) {
    return fail("Failed to size recorder checkpoint payload: {}", error.what());
  }
}

Result<std::size_t> checkpoint_request_json_bytes(const CheckpointRequest& request) {
  auto body = checkpoint_request_json(request);
  if (!body) return fail(std::move(body.error()));
  return body->size();
}

Result<CheckpointPlan> plan_checkpoint_ui_events(CheckpointRequest& request,
                                                 std::span<const MirrorTableBatch> tables) {
  const MirrorTableBatch* fetched = nullptr;
  for (const auto& table : tables) {
    if (table.table == INPUT_EVENTS_TABLE) {
      fetched = &table;
      break;
    }
  }
  if (fetched == nullptr || fetched->rows.empty()) return CheckpointNothingToSend{};

  // The request is measured whole once; each event then adds its own compact length and,
  // after the first, one comma. That is exactly the length of the body that is posted.
  auto measured = checkpoint_request_json_bytes(request);
  if (!measured) return fail(std::move(measured.error()));
  std::size_t request_bytes = *measured;
  const std::size_t events_before = request.ui_events.size();

  std::vector<MirrorRow> planned;
  std::optional<std::optional<std::string>> first_session;
  std::size_t looked_at = 0;

  for (const MirrorRow& row : fetched->rows) {
    if (looked_at == mirror::MIRROR_CHECKPOINT_ROW_LIMIT) break;
    ++looked_at;

    auto session = session_of(row);
    if (!first_session) {
      first_session = session;
    } else if (*first_session != session) {
      break;
    }

    if (engine::is_empty_click(row.payload)) {
      planned.push_back(row);
      continue;
    }

    auto event_bytes = engine::compact_json_length(row.payload);
    if (!event_bytes) {
      return fail("Failed to size recorder checkpoint payload: {}", event_bytes.error());
    }
    const std::size_t length = request_bytes + *event_bytes + (request.ui_events.empty() ? 0 : 1);
    if (length <= engine::MIRROR_REQUEST_BYTE_CAP) {
      request.ui_events.push_back(row.payload);
      request_bytes = length;
      planned.push_back(row);
      continue;
    }
    if (planned.empty()) return CheckpointOversized{input_event_batch({row}), length};
    break;
  }

  if (planned.empty()) return CheckpointNothingToSend{};
  if (request.ui_events.size() == events_before) {
    return CheckpointClicksOnly{input_event_batch(std::move(planned))};
  }
  return CheckpointReadyToSend{input_event_batch(std::move(planned)), request_bytes};
}

Result<CheckpointSubmission> submit_checkpoint(const WorkspaceSync& client,
                                               std::string_view access_token,
                                               const CheckpointRequest& request) {
  auto body = checkpoint_request_json(request);
  if (!body) return fail(std::move(body.error()));

  http_client::Request post = client.authenticated_post(client.checkpoint_url(), access_token);
  post.with_header(std::string(CHECKPOINT_ACK_HEADER), std::string(CHECKPOINT_ACK_VALUE))
      .with_header("Content-Type", "application/json")
      .with_timeout(CHECKPOINT_REQUEST_TIMEOUT)
      .with_body(std::move(*body));

  auto reply = client.client().send(post);
  if (!reply)
    return fail("Network error submitting recorder checkpoint: {}", reply.error().message);

  const int status = reply->status;
  if (status == 404 || status == 405) return CheckpointEndpointMissing{};
  if (status == 401) {
    return fail("AUTH_EXPIRED: {}",
                recording_system_client::summarize_error_body(reply->text().value_or("")));
  }
  if (status != 202) {
    return fail("Recorder checkpoint submission failed ({}): {}",
                http_client::status_with_reason(status),
                recording_system_client::summarize_error_body(reply->text().value_or("")));
  }
  auto bytes = reply->bytes();
  if (!bytes) return fail("Failed to parse recorder checkpoint response: {}", bytes.error());
  auto response = read_checkpoint_response(*bytes);
  if (!response) return fail("Failed to parse recorder checkpoint response: {}", response.error());
  return evaluate_checkpoint_response(*response);
}

MirrorPendingBatch committed_checkpoint_prefix(const MirrorPendingBatch& planned,
                                               std::span<const std::int64_t> committed_ids) {
  const std::unordered_set<std::int64_t> committed(committed_ids.begin(), committed_ids.end());
  MirrorPendingBatch prefix;
  for (const MirrorTableBatch& table : planned.tables) {
    MirrorTableBatch kept{table.table, {}};
    for (const MirrorRow& row : table.rows) {
      const bool stored = engine::is_empty_click(row.payload) ||
                          (row.key.local_id && committed.contains(*row.key.local_id));
      if (!stored) break;
      kept.rows.push_back(row);
    }
    prefix.tables.push_back(std::move(kept));
  }
  return prefix;
}

Result<void> apply_checkpoint_commit(SyncEngine& engine, const MirrorPendingBatch& batch,
                                     std::uint64_t accepted, std::string_view machine_id) {
  engine::MirrorVerdicts verdicts;
  verdicts.emplace(std::string(INPUT_EVENTS_TABLE), types::MirrorTableSyncResult{accepted, {}});
  return apply_and_save(engine, batch, verdicts, machine_id);
}

Result<CheckpointProgress> try_sync_ui_checkpoint(SyncEngine& engine, const WorkspaceSync& client,
                                                  std::string_view access_token,
                                                  std::string_view user_id,
                                                  std::string_view machine_id) {
  if (engine.ui_events_via_mirror.get()) return CheckpointProgress::ViaMirror;

  const auto device =
      engine::sync_device(user_id, engine::hostname(engine.system_info()), machine_id);
  CheckpointRequest request{checkpoint_device(device), {}};

  mirror::MirrorCursors cursors;
  mirror::MirrorFailedRows failed_rows;
  mirror::MirrorSyncedRowKeys synced_row_keys;
  {
    auto state = engine.persisted.lock();
    if (auto same = require_namespace(*state, machine_id); !same) return fail(same.error());
    cursors = state->mirror_cursors;
    failed_rows = state->mirror_failed_rows;
    synced_row_keys = state->mirror_synced_row_keys;
  }

  auto fetched = engine::await_blocking(cloud_logs::spawn_blocking(
      [cursors = std::move(cursors), failed_rows = std::move(failed_rows),
       synced_row_keys = std::move(synced_row_keys)] {
        return mirror::fetch_pending_ui_events_with_synced_row_keys(
            cursors, failed_rows, synced_row_keys, /*retry=*/false,
            mirror::MIRROR_MAX_ROW_ATTEMPTS);
      }));
  if (!fetched) return fail(std::move(fetched.error()));

  {
    auto state = engine.persisted.lock();
    if (auto same = require_namespace(*state, machine_id); !same) return fail(same.error());
    engine::prune_missing_mirror_failures(*state, fetched->missing_failed_keys);
  }

  auto plan = plan_checkpoint_ui_events(request, fetched->tables);
  if (!plan) return fail(std::move(plan.error()));

  if (std::holds_alternative<CheckpointNothingToSend>(*plan)) return CheckpointProgress::Done;

  if (auto* oversized = std::get_if<CheckpointOversized>(&*plan)) {
    observability::log_warn(ENGINE_LOG_TARGET,
                            "Quarantining oversized UI event before checkpoint submission: {} "
                            "bytes exceeds {} byte request cap",
                            oversized->bytes, engine::MIRROR_REQUEST_BYTE_CAP);
    auto verdicts = engine::oversized_mirror_processed_tables(oversized->batch, oversized->bytes,
                                                              engine::MIRROR_REQUEST_BYTE_CAP);
    if (auto applied = apply_and_save(engine, oversized->batch, verdicts, machine_id); !applied) {
      return fail(std::move(applied.error()));
    }
    return CheckpointProgress::Done;
  }

  if (auto* clicks = std::get_if<CheckpointClicksOnly>(&*plan)) {
    if (auto committed = apply_checkpoint_commit(engine, clicks->batch, 0, machine_id);
        !committed) {
      return fail(std::move(committed.error()));
    }
    return CheckpointProgress::Committed;
  }

  const auto& ready = std::get<CheckpointReadyToSend>(*plan);
  auto submission = submit_checkpoint(client, access_token, request);
  if (!submission) return fail(std::move(submission.error()));

  if (std::holds_alternative<CheckpointEndpointMissing>(*submission)) {
    engine.ui_events_via_mirror.set(true);
    return CheckpointProgress::ViaMirror;
  }

  if (auto* persisted = std::get_if<CheckpointPersisted>(&*submission)) {
    const std::uint64_t events = request.ui_events.size();
    if (auto committed = apply_checkpoint_commit(engine, ready.batch, events, machine_id);
        !committed) {
      return fail(std::move(committed.error()));
    }
    observability::log_debug(ENGINE_LOG_TARGET,
                             "Recorder UI events committed: receipt_id={}, rows={}, bytes={}",
                             persisted->message_id, events, ready.body_bytes);
    return CheckpointProgress::Committed;
  }

  const auto& pending = std::get<CheckpointPending>(*submission);
  const MirrorPendingBatch prefix =
      committed_checkpoint_prefix(ready.batch, pending.committed_local_ids);
  bool committed_any = false;
  for (const auto& table : prefix.tables) committed_any = committed_any || !table.rows.empty();
  if (committed_any) {
    if (auto committed = apply_checkpoint_commit(engine, prefix, events_in(prefix), machine_id);
        !committed) {
      return fail(std::move(committed.error()));
    }
  }
  observability::log_debug(ENGINE_LOG_TARGET,
                           "Recorder UI checkpoint pending database confirmation: message_id={}",
                           pending.message_id);
  return committed_any ? CheckpointProgress::Committed : CheckpointProgress::Done;
}

}  // namespace framewell::sync::checkpoint
