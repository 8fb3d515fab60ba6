#include "sync/mirror/planning.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "sync/mirror/catalogue.h"

namespace framewell::sync::engine {
namespace {

using mirror::MirrorPendingBatch;
using mirror::MirrorRow;
using mirror::MirrorTableBatch;
using types::MirrorCursorState;
using types::MirrorFailedRow;
using types::MirrorRowKey;

constexpr std::string_view INPUT_EVENTS_TABLE = "ui_events";

// What `,"tables":{` and its closing `}` add to a body that has no `tables` member.
constexpr std::size_t TABLES_MEMBER_BYTES = 12;
// Around one table's rows: the `:` after its name, `[` and `]`.
constexpr std::size_t TABLE_FRAME_BYTES = 3;

std::uint32_t saturating_increment(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

std::uint64_t saturating_add(std::uint64_t left, std::uint64_t right) {
  return left > std::numeric_limits<std::uint64_t>::max() - right
             ? std::numeric_limits<std::uint64_t>::max()
             : left + right;
}

// Edits one table's failed-row list with the list semantics the verdicts are defined by
// ("the first entry with this key", "every entry with this key"). One pass over the list
// indexes the entries whose keys the batch holds; each row then costs a hash look-up
// instead of a scan of the whole list, however long the list has grown.
class FailedRowsEditor {
 public:
  FailedRowsEditor(types::PersistedSyncState& state, const std::string& table,
                   const std::vector<MirrorRow>& rows)
      : state_(state), table_(table) {
    auto entry = state_.mirror_failed_rows.find(table_);
    if (entry == state_.mirror_failed_rows.end()) return;
    list_ = &entry->second;
    removed_.assign(list_->size(), false);
    std::unordered_set<MirrorRowKey> wanted;
    wanted.reserve(rows.size());
    for (const MirrorRow& row : rows) wanted.insert(row.key);
    for (std::size_t index = 0; index < list_->size(); ++index) {
      const MirrorRowKey& key = (*list_)[index].key;
      if (wanted.contains(key)) positions_[key].push_back(index);
    }
  }

  void remove_all(const MirrorRowKey& key) {
    auto found = positions_.find(key);
    if (found == positions_.end()) return;
    for (std::size_t index : found->second) removed_[index] = true;
    any_removed_ = any_removed_ || !found->second.empty();
    positions_.erase(found);
  }

  void record_failure(const MirrorRowKey& key, const std::optional<std::string>& error) {
    auto found = positions_.find(key);
    if (found != positions_.end() && !found->second.empty()) {
      MirrorFailedRow& row = (*list_)[found->second.front()];
      row.attempts = saturating_increment(row.attempts);
      row.last_error = error;
      return;
    }
    if (list_ == nullptr) list_ = &state_.mirror_failed_rows[table_];
    positions_[key].push_back(list_->size());
    list_->push_back(MirrorFailedRow{key, 1, error});
    removed_.push_back(false);
  }

  // Drops the removed entries, and the table's entry once its list is empty.
  void finish() {
    if (list_ == nullptr) return;
    if (!any_removed_) {
      if (list_->empty()) state_.mirror_failed_rows.erase(table_);
      return;
    }
    std::size_t kept = 0;
    for (std::size_t index = 0; index < list_->size(); ++index) {
      if (removed_[index]) continue;
      if (kept != index) (*list_)[kept] = std::move((*list_)[index]);
      ++kept;
    }
    list_->resize(kept);
    if (list_->empty()) state_.mirror_failed_rows.erase(table_);
  }

 private:
  types::PersistedSyncState& state_;
  const std::string& table_;
  std::vector<MirrorFailedRow>* list_ = nullptr;
  std::vector<bool> removed_;
  bool any_removed_ = false;
  std::unordered_map<MirrorRowKey, std::vector<std::size_t>> positions_;
};

// Appends keys to a key-tracked table's synced list unless already there; the set of
// stored keys is built on first use.
class SyncedKeysEditor {
 public:
  SyncedKeysEditor(types::PersistedSyncState& state, const std::string& table)
      : state_(state), table_(table) {}

  void add(const MirrorRowKey& key) {
    if (list_ == nullptr) {
      list_ = &state_.mirror_synced_row_keys[table_];
      known_.insert(list_->begin(), list_->end());
    }
    if (known_.insert(key).second) list_->push_back(key);
  }

 private:
  types::PersistedSyncState& state_;
  const std::string& table_;
  std::vector<MirrorRowKey>* list_ = nullptr;
  std::unordered_set<MirrorRowKey> known_;
};

// Counts what the serializer writes instead of keeping it.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }
  std::size_t count = 0;
};

}  // namespace

Result<std::size_t> compact_json_length(const json::Json& value) {
  try {
    auto output = std::make_shared<CountingOutput>();
    nlohmann::detail::serializer<json::Json> serializer(output, ' ',
                                                        nlohmann::json::error_handler_t::replace);
    serializer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, 0);
    return output->count;
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

bool is_empty_click(const json::Json& payload) {
  if (!payload.is_object()) return false;
  auto event_type = payload.find("event_type");
  if (event_type == payload.end() || !event_type->is_string() ||
      event_type->get_ref<const std::string&>() != "click") {
    return false;
  }
  auto click_count = payload.find("click_count");
  if (click_count == payload.end()) return false;
  // Non-negative integers are held unsigned; those above the signed range are ordinary.
  if (click_count->is_number_unsigned()) return click_count->get<std::uint64_t>() == 0;
  if (click_count->is_number_integer()) return click_count->get<std::int64_t>() <= 0;
  return false;
}

Result<MirrorRequestPlan> plan_mirror_batch_for_request_limit(
    std::span<const MirrorTableBatch> tables, std::string_view user_id, std::string_view device_id,
    const types::SupabaseDevice& device, std::size_t byte_cap, std::size_t row_budget) {
  const std::size_t row_limit = std::max<std::size_t>(row_budget, 1);

  // Compact JSON is written piece by piece, so the body's length is the length of the
  // fixed part plus the lengths of the rows and their separators. The fixed part is
  // serialised by the very function that writes the request.
  auto fixed = recording_system_client::serialize_sync_batch(
      recording_system_client::SyncBatchPayload(device));
  if (!fixed) return fail("Failed to size mirror sync payload: {}", fixed.error());
  const std::size_t empty_tables_body = fixed->size() + TABLES_MEMBER_BYTES;

  recording_system_client::MirrorTableRows payload_tables;
  std::size_t payload_rows = 0;
  std::size_t tables_content_bytes = 0;
  std::size_t body_bytes = 0;
  std::vector<MirrorTableBatch> planned;

  for (const MirrorTableBatch& fetched : tables) {
    const bool input_events = fetched.table == INPUT_EVENTS_TABLE;
    MirrorTableBatch current{fetched.table, {}};
    std::size_t table_name_bytes = 0;
    bool stopped = false;

    for (const MirrorRow& row : fetched.rows) {
      if (input_events && is_empty_click(row.payload)) {
        current.rows.push_back(row);
        continue;
      }
      json::Json object = row.payload_with_owner(user_id, device_id);
      auto row_bytes = compact_json_length(object);
      if (!row_bytes) return fail("Failed to size mirror sync payload: {}", row_bytes.error());
      if (table_name_bytes == 0) {
        auto name_bytes = compact_json_length(json::Json(fetched.table));
        if (!name_bytes) return fail("Failed to size mirror sync payload: {}", name_bytes.error());
        table_name_bytes = *name_bytes;
      }

      auto table_rows = payload_tables.find(fetched.table);
      const std::size_t added =
          table_rows == payload_tables.end()
              ? (payload_tables.empty() ? 0 : 1) + table_name_bytes + TABLE_FRAME_BYTES + *row_bytes
              : 1 + *row_bytes;
      const std::size_t length = empty_tables_body + tables_content_bytes + added;

      if (length <= byte_cap && payload_rows + 1 <= row_limit) {
        if (table_rows == payload_tables.end()) {
          table_rows = payload_tables.emplace(fetched.table, std::vector<json::Json>{}).first;
        }
        table_rows->second.push_back(std::move(object));
        tables_content_bytes += added;
        ++payload_rows;
        body_bytes = length;
        current.rows.push_back(row);
        continue;
      }

      if (planned.empty() && payload_tables.empty() && current.rows.empty()) {
        MirrorPendingBatch alone;
        alone.tables.push_back(MirrorTableBatch{fetched.table, {row}});
        return MirrorOversized{std::move(alone), length};
      }
      stopped = true;
      break;
    }

    if (!current.rows.empty()) planned.push_back(std::move(current));
    if (stopped) break;
  }

  if (planned.empty()) return MirrorNothingToSend{};
  MirrorPendingBatch batch;
  batch.tables = std::move(planned);
  if (payload_tables.empty()) return MirrorClicksOnly{std::move(batch)};
  return MirrorRequestBatch{std::move(batch), std::move(payload_tables), body_bytes};
}

std::string oversized_mirror_row_error(std::size_t bytes, std::size_t cap) {
  return fmt::format("Mirror row would serialize to {} bytes, above the {} byte sync request cap",
                     bytes, cap);
}

MirrorVerdicts oversized_mirror_processed_tables(const MirrorPendingBatch& batch, std::size_t bytes,
                                                 std::size_t cap) {
  const std::string error = oversized_mirror_row_error(bytes, cap);
  MirrorVerdicts verdicts;
  for (const MirrorTableBatch& table : batch.tables) {
    types::MirrorTableSyncResult verdict;
    verdict.rejected.reserve(table.rows.size());
    for (const MirrorRow& row : table.rows) {
      verdict.rejected.push_back(types::MirrorRejectedRow{row.key, error});
    }
    verdicts.insert_or_assign(table.table, std::move(verdict));
  }
  return verdicts;
}

Result<void> apply_mirror_sync_response(types::PersistedSyncState& state,
                                        std::span<const MirrorTableBatch> planned,
                                        const MirrorVerdicts& verdicts) {
  for (const MirrorTableBatch& batch : planned) {
    if (batch.rows.empty()) continue;
    if (mirror::find_mirror_table(batch.table) == nullptr) {
      return fail("Unsupported mirror table {}", batch.table);
    }
    auto found = verdicts.find(batch.table);
    if (found == verdicts.end()) {
      return fail("Workspace sync response missing processed_tables.{} confirmation for {} rows",
                  batch.table, batch.rows.size());
    }
    const types::MirrorTableSyncResult& verdict = found->second;

    // The first rejection of a key supplies its error.
    std::unordered_map<MirrorRowKey, const std::optional<std::string>*> rejected;
    rejected.reserve(verdict.rejected.size());
    for (const auto& row : verdict.rejected) rejected.emplace(row.key, &row.error);

    std::vector<bool> empty_click(batch.rows.size(), false);
    std::uint64_t sent = 0;
    std::uint64_t rejected_sent = 0;
    for (std::size_t index = 0; index < batch.rows.size(); ++index) {
      const MirrorRow& row = batch.rows[index];
      empty_click[index] = is_empty_click(row.payload);
      if (empty_click[index]) continue;
      ++sent;
      if (rejected.contains(row.key)) ++rejected_sent;
    }
    const std::uint64_t candidates = sent - rejected_sent;
    if (verdict.accepted < candidates) {
      return fail(
          "Workspace confirmed {} accepted {} rows but sync batch contained {} accepted candidates",
          verdict.accepted, batch.table, candidates);
    }

    const bool key_tracked = mirror::tracks_synced_row_keys(batch.table);
    FailedRowsEditor failures(state, batch.table, batch.rows);
    SyncedKeysEditor synced_keys(state, batch.table);
    MirrorCursorState* cursor = nullptr;

    for (std::size_t index = 0; index < batch.rows.size(); ++index) {
      const MirrorRow& row = batch.rows[index];
      if (!row.is_retry && !key_tracked) {
        if (cursor == nullptr) cursor = &state.mirror_cursors[batch.table];
        *cursor = std::max(*cursor, MirrorCursorState{row.cursor, row.secondary});
      }
      if (empty_click[index]) {
        failures.remove_all(row.key);
        if (key_tracked) synced_keys.add(row.key);
        continue;
      }
      auto rejection = rejected.find(row.key);
      if (rejection != rejected.end()) {
        failures.record_failure(row.key, *rejection->second);
        continue;
      }
      failures.remove_all(row.key);
      if (key_tracked) synced_keys.add(row.key);
    }
    failures.finish();
    state.mirror_rows_synced = saturating_add(state.mirror_rows_synced, verdict.accepted);
  }
  return {};
}

void prune_missing_mirror_failures(
    types::PersistedSyncState& state,
    const std::map<std::string, std::vector<MirrorRowKey>>& missing_failed_keys) {
  for (const auto& [table, keys] : missing_failed_keys) {
    if (keys.empty()) continue;
    auto entry = state.mirror_failed_rows.find(table);
    if (entry == state.mirror_failed_rows.end()) continue;
    const std::unordered_set<MirrorRowKey> missing(keys.begin(), keys.end());
    std::erase_if(entry->second,
                  [&](const MirrorFailedRow& row) { return missing.contains(row.key); });
    if (entry->second.empty()) state.mirror_failed_rows.erase(entry);
  }
}

void filter_retried_mirror_failures(mirror::MirrorFailedRows& failed_rows,
                                    const RetriedMirrorKeys& retried) {
  for (auto& [table, rows] : failed_rows) {
    auto keys = retried.find(table);
    if (keys == retried.end() || keys->second.empty()) continue;
    std::erase_if(rows, [&](const MirrorFailedRow& row) { return keys->second.contains(row.key); });
  }
  std::erase_if(failed_rows, [](const auto& entry) { return entry.second.empty(); });
}

void remember_retried_mirror_failures(std::span<const MirrorTableBatch> planned,
                                      RetriedMirrorKeys& retried) {
  for (const MirrorTableBatch& batch : planned) {
    std::unordered_set<MirrorRowKey>* keys = nullptr;
    for (const MirrorRow& row : batch.rows) {
      if (!row.is_retry) continue;
      if (keys == nullptr) keys = &retried[batch.table];
      keys->insert(row.key);
    }
  }
}

}  // namespace framewell::sync::engine
