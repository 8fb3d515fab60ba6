// Reads of the capture database against generated databases of 10,000 and 1,000,000
// frames (with proportional input events, OCR rows, transcriptions and chunks). A pending
// read of 100 rows must stay under 50 ms on the large database and grow less than 3x from
// the small one: the sync pass runs it every cycle, however long the engine has recorded.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "support/capture_db.h"
#include "sync/db_reader/db_reader.h"
#include "sync/db_reader/session_ranges.h"

namespace framewell::sync::db_reader {
namespace {

struct GeneratedHome {
  std::filesystem::path home;
  support::GeneratedDbSummary summary;
};

// Removes the generated homes when the process ends.
class GeneratedHomes {
 public:
  ~GeneratedHomes() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  const GeneratedHome& get(std::int64_t frames, std::int64_t ui_events_per_frame,
                           std::int64_t ui_event_frames, std::int64_t frames_per_session) {
    const auto key = std::tuple{frames, ui_events_per_frame, ui_event_frames, frames_per_session};
    auto found = homes_.find(key);
    if (found != homes_.end()) return found->second;
    if (root_.empty()) {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "framewell-bench-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      root_ = pattern;
    }
    GeneratedHome generated{.home = root_ / fmt::format("{}-{}-{}-{}", frames, ui_events_per_frame,
                                                        ui_event_frames, frames_per_session),
                            .summary = {}};
    const auto started = std::chrono::steady_clock::now();
    generated.summary =
        support::generate_capture_db(generated.home, {.frames = frames,
                                                      .ui_events_per_frame = ui_events_per_frame,
                                                      .ui_event_frames = ui_event_frames,
                                                      .frames_per_session = frames_per_session});
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    std::fprintf(stderr, "generated %lld frames, %lld input events, %lld OCR rows in %.1f s\n",
                 static_cast<long long>(generated.summary.frames),
                 static_cast<long long>(generated.summary.ui_events),
                 static_cast<long long>(generated.summary.ocr_rows), seconds.count());
    return homes_.emplace(key, std::move(generated)).first->second;
  }

 private:
  std::filesystem::path root_;
  std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>, GeneratedHome>
      homes_;
};

GeneratedHomes& generated_homes() {
  static GeneratedHomes homes;
  return homes;
}

// Points HOME at the generated database of `frames` frames; `ui_event_frames` > 0 keeps
// input events for only the newest that many frames. A recording session spans
// `frames_per_session` frames (one hour at one frame a second by default).
const support::GeneratedDbSummary& use_database(std::int64_t frames,
                                                std::int64_t ui_events_per_frame = 1,
                                                std::int64_t ui_event_frames = 0,
                                                std::int64_t frames_per_session = 3'600) {
  const GeneratedHome& generated =
      generated_homes().get(frames, ui_events_per_frame, ui_event_frames, frames_per_session);
  ::setenv("HOME", generated.home.c_str(), 1);
  return generated.summary;
}

// The steady state of a running sync: everything confirmed except the newest rows.
PendingCursors steady_cursors(const support::GeneratedDbSummary& summary) {
  return {.last_synced_frames_id = summary.frames - 100,
          .last_synced_ocr_frame_id = summary.frames - 100,
          .last_synced_transcriptions_id = summary.transcriptions - 10,
          .last_synced_frame_text_id = summary.frames - 200,
          .last_synced_video_chunk_metadata_id = summary.video_chunks - 3,
          .last_synced_speakers_id = summary.speakers,
          .last_synced_meetings_id = summary.meetings - 1};
}

// Times fetch_all_pending with the given cursors; counts the rows of the last batch. One
// read runs before the clock starts: what a pass pays every minute is the figure, not the
// first read after the agent starts.
void time_pending_reads(benchmark::State& state, const PendingCursors& cursors) {
  std::size_t rows = 0;
  if (auto first = fetch_all_pending(cursors, PENDING_BATCH_ROW_LIMIT); !first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto batch = fetch_all_pending(cursors, PENDING_BATCH_ROW_LIMIT);
    if (!batch) {
      state.SkipWithError(batch.error().c_str());
      return;
    }
    rows = batch->frames.size() + batch->ocr.size() + batch->frame_useful_text.size();
    benchmark::DoNotOptimize(batch);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_FetchAllPending(benchmark::State& state) {
  time_pending_reads(state, steady_cursors(use_database(state.range(0))));
}
// Every input event the engine ever recorded is kept (cleanup off, or an input-event cursor
// pinned by one failed mirror row): the read must not grow with them.
BENCHMARK(BM_FetchAllPending)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

// The same read where the engine keeps no input events: everything but the session lookup,
// whose exact answer needs every input event (see the figures of the read above).
void BM_FetchAllPendingWithoutInputEvents(benchmark::State& state) {
  time_pending_reads(state, steady_cursors(use_database(state.range(0), 0)));
}
BENCHMARK(BM_FetchAllPendingWithoutInputEvents)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

// The same read where the storage cleanup has deleted the synced input events, as it does by
// default: what stays is the current shift's, here 8 hours at one event a second. The
// session lookup then costs what one shift costs, however long the engine has recorded.
void BM_FetchAllPendingAfterCleanup(benchmark::State& state) {
  constexpr std::int64_t kShiftFrames = 8 * 3600;
  const auto& summary = use_database(state.range(0), 1, kShiftFrames);
  time_pending_reads(state, steady_cursors(summary));
  state.counters["ui_events"] = static_cast<double>(summary.ui_events);
}
BENCHMARK(BM_FetchAllPendingAfterCleanup)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

// Every input event kept, in many short sessions: 1,000,000 events in 100 or 10,000
// sessions. The read must not grow with the number of sessions either.
void BM_FetchAllPendingManySessions(benchmark::State& state) {
  constexpr std::int64_t kFrames = 1'000'000;
  const auto& summary = use_database(kFrames, 1, 0, kFrames / state.range(0));
  time_pending_reads(state, steady_cursors(summary));
  state.counters["sessions"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FetchAllPendingManySessions)->Arg(100)->Arg(10'000)->Unit(benchmark::kMillisecond);

// A read whose session ranges are summed up from every input event, as after a start, a
// replaced database or the periodic recount: what such a read costs, at 1,000,000 events.
void BM_FetchAllPendingRecountingSessions(benchmark::State& state) {
  constexpr std::int64_t kFrames = 1'000'000;
  const auto& summary = use_database(kFrames, 1, 0, kFrames / state.range(0));
  const PendingCursors cursors = steady_cursors(summary);
  for (auto _ : state) {
    session_ranges::Ranges nothing_kept;
    auto batch = fetch_all_pending(cursors, PENDING_BATCH_ROW_LIMIT, nothing_kept);
    if (!batch) {
      state.SkipWithError(batch.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(batch);
  }
  state.counters["sessions"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FetchAllPendingRecountingSessions)
    ->Arg(100)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond);

// The first sync of an engine that has recorded for a while: every cursor at 0.
void BM_FetchAllPendingFromStart(benchmark::State& state) {
  use_database(state.range(0));
  time_pending_reads(state, {});
}
BENCHMARK(BM_FetchAllPendingFromStart)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_CountPending(benchmark::State& state) {
  const auto& summary = use_database(state.range(0));
  const PendingCursors cursors = steady_cursors(summary);
  for (auto _ : state) {
    auto counts = count_pending(cursors.last_synced_frames_id, cursors.last_synced_ocr_frame_id,
                                cursors.last_synced_transcriptions_id);
    if (!counts) {
      state.SkipWithError(counts.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_CountPending)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_FetchEligibleChunks(benchmark::State& state) {
  const auto& summary = use_database(state.range(0));
  const PendingCursors cursors = steady_cursors(summary);
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto connection = open_db();
    if (!connection) {
      state.SkipWithError(connection.error().c_str());
      return;
    }
    auto eligible = fetch_eligible_chunks_with_conn(*connection, cursors.last_synced_frames_id,
                                                    cursors.last_synced_transcriptions_id,
                                                    cursors.last_synced_video_chunk_metadata_id);
    if (!eligible) {
      state.SkipWithError(eligible.error().c_str());
      return;
    }
    chunks = eligible->size();
    benchmark::DoNotOptimize(eligible);
  }
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_FetchEligibleChunks)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace framewell::sync::db_reader
