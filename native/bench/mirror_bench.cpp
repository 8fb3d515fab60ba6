// One mirror round's fetch (recording gaps, frames and input events) against capture
// databases of growing size. The round reads at most a few hundred rows, so its cost must
// stay flat as the engine's tables grow: the target is under 50 ms on 1,000,000 frames and
// 2,000,000 input events, and less than 3x the time on 10,000 frames.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "support/capture_db.h"
#include "sync/mirror/queries.h"

namespace {

namespace mirror = framewell::sync::mirror;
namespace support = framewell::support;

// Generating a million frames takes a while, so each size is built once per process, in a
// temporary folder removed at exit.
class GeneratedHomes {
 public:
  GeneratedHomes()
      : root_(std::filesystem::temp_directory_path() /
              fmt::format("mirror-bench-{}", static_cast<long>(::getpid()))) {}
  ~GeneratedHomes() {
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }

  const std::filesystem::path& home_with_frames(std::int64_t frames) {
    auto it = homes_.find(frames);
    if (it != homes_.end()) return it->second;
    std::filesystem::path home = root_ / fmt::format("frames-{}", frames);
    support::generate_capture_db(home, {.frames = frames, .ui_events_per_frame = 2});
    return homes_.emplace(frames, std::move(home)).first->second;
  }

 private:
  std::filesystem::path root_;
  std::map<std::int64_t, std::filesystem::path> homes_;
};

GeneratedHomes& generated_homes() {
  static GeneratedHomes homes;
  return homes;
}

// Points HOME at the generated database for the benchmark's duration.
class HomeOverride {
 public:
  explicit HomeOverride(const std::filesystem::path& home) {
    if (const char* previous = std::getenv("HOME")) previous_ = previous;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeOverride() {
    if (previous_) {
      ::setenv("HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  HomeOverride(const HomeOverride&) = delete;
  HomeOverride& operator=(const HomeOverride&) = delete;

 private:
  std::optional<std::string> previous_;
};

void BM_MirrorRoundFetch(benchmark::State& state) {
  const std::int64_t frames = state.range(0);
  const std::filesystem::path& home = generated_homes().home_with_frames(frames);
  HomeOverride override_home(home);

  // A round in the middle of the history, with a few recorded failures to retry first.
  const mirror::MirrorCursors cursors{
      {"frames", {frames / 2, 0}}, {"ui_events", {frames, 0}}, {"recording_gaps", {0, 0}}};
  mirror::MirrorFailedRows failed_rows;
  for (std::int64_t id = 1; id <= 5; ++id) {
    failed_rows["frames"].push_back({.key = {.local_id = id * 7}, .attempts = 1, .last_error = {}});
  }

  std::size_t rows = 0;
  for (auto _ : state) {
    auto batch = mirror::fetch_pending_with_synced_row_keys(cursors, failed_rows, {}, false,
                                                            mirror::MIRROR_MAX_ROW_ATTEMPTS, true);
    if (!batch) {
      state.SkipWithError(batch.error().c_str());
      break;
    }
    rows = 0;
    for (const auto& table : batch->tables) rows += table.rows.size();
    benchmark::DoNotOptimize(batch);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(BM_MirrorRoundFetch)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
