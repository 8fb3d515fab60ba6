// A year of the media upload state on a user's machine: some 120,000 video chunks over 250
// working days (480 a day), each uploaded and confirmed the day it is recorded, with the
// storage cleanup on at a 7-day retention and run once a day. At day 7, 30 and 250 it
// reports the file's size, the time of a load that must parse (the file changed since this
// process last saw it), the time of a save after one change, and the most heap a load
// holds at once. Once the retention window has passed, all four stay flat: the file keeps
// what is still on disk or still to do, not the history.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/files/fs.h"
#include "support/temp_home.h"
#include "sync/media/upload_state.h"
#include "upload_state_fixtures.h"

// Heap accounting for the whole bench program: every operator new is counted, so that a
// load's peak can be read as the highest count it reached above the count it began with.
namespace {

std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};
constexpr std::size_t HEADER = alignof(std::max_align_t);

void* counted_new(std::size_t size) {
  void* block = std::malloc(size + HEADER);
  if (!block) return nullptr;
  *static_cast<std::size_t*>(block) = size;
  const std::size_t now = heap_now.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(block) + HEADER;
}

void counted_delete(void* pointer) noexcept {
  if (!pointer) return;
  void* block = static_cast<char*>(pointer) - HEADER;
  heap_now.fetch_sub(*static_cast<std::size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = counted_new(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* block = counted_new(size)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted_new(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted_new(size);
}
void operator delete(void* pointer) noexcept {
  counted_delete(pointer);
}
void operator delete[](void* pointer) noexcept {
  counted_delete(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
  counted_delete(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
  counted_delete(pointer);
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept {
  counted_delete(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
  counted_delete(pointer);
}

namespace {

namespace media_state = framewell::sync::media_state;
using media_state::RecordingChunkKind;
using media_state::RecordingUploadState;

constexpr std::int64_t CHUNKS_PER_DAY = 480;
constexpr std::int64_t RETENTION_DAYS = 7;
constexpr std::int64_t YEAR_DAYS = 250;

framewell::sync::types::LocalRecordingChunk chunk_of(std::int64_t id) {
  auto chunk = framewell::bench::video_chunk(id);
  chunk.file_path = fmt::format("/home/u/.screenpipe/data/monitor_1_{}.mp4", id);
  return chunk;
}

// What the daily cleanup run does to the state once it has deleted these chunks' files and
// marked their rows evicted (no session waits for them).
void after_cleanup_deleted(RecordingUploadState& state, const std::set<std::string>& keys) {
  state.compact_deleted_recording_entries(keys);
  state.retire_deleted_uploads({});
}

// The state at the end of each checkpoint day, simulated once.
const RecordingUploadState& state_at(std::int64_t day) {
  static const std::map<std::int64_t, RecordingUploadState> states = [] {
    std::map<std::int64_t, RecordingUploadState> at;
    RecordingUploadState state;
    std::int64_t next_id = 1;
    std::int64_t next_deleted = 1;
    for (std::int64_t today = 1; today <= YEAR_DAYS; ++today) {
      for (std::int64_t n = 0; n < CHUNKS_PER_DAY; ++n, ++next_id) {
        state.begin_upload(chunk_of(next_id));
        state.mark_uploaded(RecordingChunkKind::Video, next_id,
                            fmt::format("recordings/video/{}.mp4", next_id));
      }
      // Files of the days beyond the retention are deleted.
      const std::int64_t last_old = (today - RETENTION_DAYS) * CHUNKS_PER_DAY;
      std::set<std::string> deleted;
      for (; next_deleted <= last_old; ++next_deleted)
        deleted.insert(media_state::recording_key(RecordingChunkKind::Video, next_deleted));
      after_cleanup_deleted(state, deleted);
      if (today == 7 || today == 30 || today == YEAR_DAYS) at.emplace(today, state);
    }
    return at;
  }();
  return states.at(day);
}

void BM_UploadStateYearLoad(benchmark::State& state) {
  framewell::support::TempHome home;
  const RecordingUploadState& at_day = state_at(state.range(0));
  RecordingUploadState other = at_day;
  other.mark_failed(RecordingChunkKind::Video, 1'000'000, "another writer");
  framewell::bench::AlternatingStateFile file(at_day, other);
  std::size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto written = file.write_next(); !written) {
      state.SkipWithError(written.error().c_str());
      return;
    }
    const std::size_t before = heap_now.load();
    heap_peak.store(before);
    state.ResumeTiming();
    {
      auto loaded = RecordingUploadState::load();
      benchmark::DoNotOptimize(loaded);
    }
    state.PauseTiming();
    peak = std::max(peak, heap_peak.load() - before);
    state.ResumeTiming();
  }
  state.counters["file_bytes"] = static_cast<double>(file.bytes());
  state.counters["entries"] = static_cast<double>(at_day.uploads.size());
  state.counters["load_peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_file_byte"] =
      static_cast<double>(peak) / static_cast<double>(file.bytes());
}
BENCHMARK(BM_UploadStateYearLoad)
    ->Arg(7)
    ->Arg(30)
    ->Arg(YEAR_DAYS)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

// A save after one change, as the recording phase saves twice per uploaded chunk.
void BM_UploadStateYearSave(benchmark::State& state) {
  framewell::support::TempHome home;
  RecordingUploadState upload_state = state_at(state.range(0));
  const auto newest = chunk_of(state.range(0) * CHUNKS_PER_DAY + 1);
  bool uploading = false;
  for (auto _ : state) {
    uploading = !uploading;
    if (uploading) {
      upload_state.begin_upload(newest);
    } else {
      upload_state.mark_uploaded(RecordingChunkKind::Video, newest.id, "recordings/video/x.mp4");
    }
    if (auto saved = upload_state.save(); !saved) {
      state.SkipWithError(saved.error().c_str());
      return;
    }
  }
  state.counters["file_bytes"] =
      static_cast<double>(std::filesystem::file_size(*media_state::state_path()));
}
BENCHMARK(BM_UploadStateYearSave)
    ->Arg(7)
    ->Arg(30)
    ->Arg(YEAR_DAYS)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

}  // namespace
