// Planning and committing input-event checkpoints and mirror requests. A checkpoint plan
// looks at up to 500 events of about 1.8 KiB each (so it fills the 921,600-byte cap): the
// target is under 20 ms per plan. Committing must not slow down as the persisted lists of
// failed rows grow, beyond building their index once per commit.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "sync/mirror/checkpoint.h"
#include "sync/mirror/planning.h"
#include "sync/types/types.h"

namespace {

namespace checkpoint = framewell::sync::checkpoint;
namespace engine = framewell::sync::engine;
namespace mirror = framewell::sync::mirror;
namespace types = framewell::sync::types;
using framewell::json::Json;

// An input event as the capture engine writes it, with texts that bring its payload to
// about `bytes` of compact JSON.
mirror::MirrorRow input_event(std::int64_t id, std::size_t bytes) {
  Json payload = {
      {"local_id", id},
      {"timestamp", "2025-03-01T09:30:00.123456+00:00"},
      {"session_id", "5b0c7d1e-8f3a-4c55-9e61-0d2f6a7b8c9d"},
      {"relative_ms", id * 40},
      {"event_type", "key"},
      {"x", 512},
      {"y", 384},
      {"scroll_action", nullptr},
      {"button", nullptr},
      {"click_count", nullptr},
      {"key_code", 36},
      {"modifiers", 0},
      {"text_length", 12},
      {"keyboard_action", "press"},
      {"app_name", "Safari"},
      {"app_pid", 4242},
      {"window_title", "Quarterly report \xe2\x80\x94 draft"},
      {"browser_url", "https://example.com/reports/q1?tab=summary"},
      {"element_role", "AXTextArea"},
      {"element_name", "Body"},
      {"element_description", nullptr},
      {"element_automation_id", nullptr},
      {"local_frame_id", id / 2},
      {"sync_id", nullptr},
      {"machine_id", nullptr},
      {"synced_at", nullptr},
  };
  const std::size_t base = framewell::json::dump_compact(payload).size() + 40;
  payload["text_content"] = std::string(bytes > base ? (bytes - base) / 2 : 0, 'k');
  payload["element_value"] = std::string(bytes > base ? (bytes - base) / 2 : 0, 'v');
  mirror::MirrorRow row;
  row.key = types::MirrorRowKey{.local_id = id};
  row.payload = std::move(payload);
  row.cursor = id;
  return row;
}

std::vector<mirror::MirrorTableBatch> input_events(std::int64_t count, std::size_t bytes) {
  mirror::MirrorTableBatch batch{"ui_events", {}};
  for (std::int64_t id = 1; id <= count; ++id) batch.rows.push_back(input_event(id, bytes));
  return {std::move(batch)};
}

void BM_PlanCheckpoint(benchmark::State& state) {
  const auto fetched = input_events(state.range(0), 1'843);
  const checkpoint::CheckpointDevice device{"host", "machine", "macos", ""};
  std::size_t planned_bytes = 0;
  for (auto _ : state) {
    checkpoint::CheckpointRequest request{device, {}};
    auto plan = checkpoint::plan_checkpoint_ui_events(request, fetched);
    if (!plan) {
      state.SkipWithError(plan.error().c_str());
      return;
    }
    if (auto* ready = std::get_if<checkpoint::CheckpointReadyToSend>(&*plan)) {
      planned_bytes = ready->body_bytes;
    }
    benchmark::DoNotOptimize(request);
  }
  state.counters["request_bytes"] = static_cast<double>(planned_bytes);
}
BENCHMARK(BM_PlanCheckpoint)->Arg(500)->Unit(benchmark::kMillisecond);

// One mirror round's largest fetch: 100 recording gaps, 100 frames, 100 input events.
void BM_PlanMirrorRequest(benchmark::State& state) {
  std::vector<mirror::MirrorTableBatch> fetched;
  for (const char* table : {"recording_gaps", "frames", "ui_events"}) {
    fetched.push_back(mirror::MirrorTableBatch{table, input_events(100, 1'843)[0].rows});
  }
  const types::SupabaseDevice device{"user", "host", "machine", "macos", ""};
  for (auto _ : state) {
    auto plan = engine::plan_mirror_batch_for_request_limit(
        fetched, "user", "device", device, engine::MIRROR_REQUEST_BYTE_CAP, SIZE_MAX);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanMirrorRequest)->Unit(benchmark::kMillisecond);

// Commits 500 events on a state whose `ui_events` already records `range(0)` failures, half
// of them retried (and accepted) in this commit.
void BM_CommitWithRecordedFailures(benchmark::State& state) {
  const std::int64_t failures = state.range(0);
  types::PersistedSyncState base;
  auto& failed = base.mirror_failed_rows["ui_events"];
  for (std::int64_t id = 1; id <= failures; ++id) {
    failed.push_back(types::MirrorFailedRow{types::MirrorRowKey{.local_id = id}, 3, "refused"});
  }
  mirror::MirrorTableBatch batch{"ui_events", {}};
  for (std::int64_t id = 1; id <= 500; ++id) {
    mirror::MirrorRow row = input_event(id % 2 == 0 ? id : failures + id, 200);
    row.is_retry = id % 2 == 0;
    batch.rows.push_back(std::move(row));
  }
  const std::vector<mirror::MirrorTableBatch> planned = {batch};
  const engine::MirrorVerdicts verdicts = {{"ui_events", types::MirrorTableSyncResult{500, {}}}};
  types::PersistedSyncState copy;
  for (auto _ : state) {
    state.PauseTiming();
    copy = base;
    state.ResumeTiming();
    auto applied = engine::apply_mirror_sync_response(copy, planned, verdicts);
    benchmark::DoNotOptimize(applied);
  }
}
BENCHMARK(BM_CommitWithRecordedFailures)
    ->Arg(0)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
