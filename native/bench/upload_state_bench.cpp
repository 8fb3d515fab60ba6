// The media upload state file against the sizes it can reach: at one chunk a minute a
// month of recording leaves some 16,000 entries, a year some 200,000 when the cleanup is
// off (with it on, entries of deleted files retire and the file stays within the
// retention window; see upload_state_year_bench.cpp). Reading it must cost about what a plain JSON
// parse of the same text costs, at every size: the sync pass, the cleanup and the manifests read it
// again and again; saving it must grow with its size, not faster.
//
// The cleanup looks up, at every run, which entries with deleted files still have a row:
// 200,000 of them against a table of 200,000 chunks.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files/fs.h"
#include "support/temp_home.h"
#include "sync/cleanup/statements.h"
#include "sync/media/upload_state.h"
#include "upload_state_fixtures.h"

namespace {

namespace media_state = framewell::sync::media_state;
using media_state::RecordingChunkKind;

// Mostly confirmed chunks whose files the cleanup already deleted (stripped entries), with
// the newest tenth still carrying their full metadata, as a month-old file does.
media_state::RecordingUploadState state_of(std::int64_t entries) {
  media_state::RecordingUploadState state;
  for (std::int64_t id = 1; id <= entries; ++id) {
    const auto chunk = framewell::bench::video_chunk(id);
    state.begin_upload(chunk);
    state.mark_uploaded(RecordingChunkKind::Video, id, fmt::format("recordings/video/{}.mp4", id));
    if (id <= entries * 9 / 10)
      state.compact_deleted_recording_entries({media_state::recording_key(chunk.kind, id)});
  }
  return state;
}

void BM_UploadStateParse(benchmark::State& state) {
  const std::string text = state_of(state.range(0)).serialize();
  for (auto _ : state) {
    auto parsed = media_state::RecordingUploadState::parse(text);
    if (!parsed) {
      state.SkipWithError("the generated state did not parse");
      return;
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_UploadStateParse)->Arg(1'000)->Arg(16'000)->Unit(benchmark::kMillisecond);

// The floor: nlohmann's own parse of the same text, without the checks the file needs.
void BM_UploadStatePlainParse(benchmark::State& state) {
  const std::string text = state_of(state.range(0)).serialize();
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_UploadStatePlainParse)->Arg(1'000)->Arg(16'000)->Unit(benchmark::kMillisecond);

// `load` of an unchanged file, as every user after the first one in a pass calls it.
void BM_UploadStateLoad(benchmark::State& state) {
  framewell::support::TempHome home;
  if (auto saved = state_of(state.range(0)).save(); !saved) {
    state.SkipWithError(saved.error().c_str());
    return;
  }
  std::size_t entries = 0;
  for (auto _ : state) {
    auto loaded = media_state::RecordingUploadState::load();
    entries = loaded->uploads.size();
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_UploadStateLoad)->Arg(1'000)->Arg(16'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

// `load` of a file another writer changed since this process last read it: a full parse.
// Two states one entry apart take turns on disk, so no load finds the bytes it saw last.
void BM_UploadStateLoadChanged(benchmark::State& state) {
  framewell::support::TempHome home;
  auto first = state_of(state.range(0));
  auto second = first;
  second.uploads.erase(media_state::recording_key(RecordingChunkKind::Video, 1));
  framewell::bench::AlternatingStateFile file(first, second);
  std::size_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto written = file.write_next(); !written) {
      state.SkipWithError(written.error().c_str());
      return;
    }
    state.ResumeTiming();
    auto loaded = media_state::RecordingUploadState::load();
    entries = loaded->uploads.size();
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["bytes"] = static_cast<double>(file.bytes());
}
BENCHMARK(BM_UploadStateLoadChanged)->Arg(16'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

// `save` after one change, as the recording phase does twice per uploaded chunk.
void BM_UploadStateSave(benchmark::State& state) {
  framewell::support::TempHome home;
  auto upload_state = state_of(state.range(0));
  std::int64_t next_id = state.range(0) + 1;
  for (auto _ : state) {
    upload_state.mark_uploaded(RecordingChunkKind::Video, next_id++, "recordings/video/x.mp4");
    if (auto saved = upload_state.save(); !saved) {
      state.SkipWithError(saved.error().c_str());
      return;
    }
  }
}
BENCHMARK(BM_UploadStateSave)->Arg(16'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

void BM_UploadStateRowsGone(benchmark::State& state) {
  framewell::support::TempHome home;
  const auto path = home.path() / "db.sqlite";
  auto connection =
      framewell::sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 5'000);
  const std::int64_t rows = state.range(0);
  if (!connection ||
      !connection->execute_batch(fmt::format(
          "CREATE TABLE video_chunks (id INTEGER PRIMARY KEY, file_path TEXT);"
          "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < {}) "
          "INSERT INTO video_chunks SELECT x, 'data/' || x || '.mp4' FROM n;",
          rows))) {
    state.SkipWithError("could not build the database");
    return;
  }
  std::set<std::int64_t> ids;
  for (std::int64_t id = 1; id <= rows; ++id) ids.insert(id);
  std::size_t gone = 0;
  for (auto _ : state) {
    auto found = framewell::sync::cleanup::ids_without_rows(*connection, "video_chunks", ids);
    if (!found) {
      state.SkipWithError(found.error().c_str());
      return;
    }
    gone = found->size();
  }
  state.counters["gone"] = static_cast<double>(gone);
}
BENCHMARK(BM_UploadStateRowsGone)->Arg(200'000)->Unit(benchmark::kMillisecond);

// A file a damaged disk or a newer version left costs time linear in its size, whatever
// its bytes: the bytes per second at 8 MiB stay those at 64 KiB (the first argument is the
// shape, see Pathology).
void BM_UploadStatePathologicalParse(benchmark::State& state) {
  const auto shape = static_cast<framewell::bench::Pathology>(state.range(0));
  const std::string text =
      framewell::bench::pathological_state(shape, static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto parsed = media_state::RecordingUploadState::parse(text);
    if (!parsed) {
      state.SkipWithError(parsed.error().reason.c_str());
      return;
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UploadStatePathologicalParse)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {64 << 10, 1 << 20, 8 << 20}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
