#include "sync/pass/loop.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/standard_error.h"
#include "sync/cleanup/run.h"
#include "sync/pass/pass.h"

namespace framewell::sync {

SyncLoops::SyncLoops(threads::Loop sync_loop, threads::Loop cleanup_tick)
    : sync_loop_(std::move(sync_loop)), cleanup_tick_(std::move(cleanup_tick)) {}

SyncLoops::~SyncLoops() {
  stop();
}

void SyncLoops::stop() {
  sync_loop_.request_stop();
  cleanup_tick_.request_stop();
  sync_loop_.stop();
  cleanup_tick_.stop();
}

namespace engine {

namespace {

constexpr std::uint64_t PACING_MODULUS_NANOS = 60'000'000'000ULL;

}  // namespace

std::chrono::nanoseconds pacing_offset(std::string_view seed) {
  const auto digest = ids::sha256(seed);
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
  return std::chrono::nanoseconds(static_cast<std::int64_t>(value % PACING_MODULUS_NANOS));
}

std::chrono::seconds sync_interval(const char* value) {
  if (value == nullptr || *value == '\0') return SYNC_INTERVAL_SECS;
  std::int64_t seconds = 0;
  const char* end = value + std::strlen(value);
  auto [last, error] = std::from_chars(value, end, seconds);
  if (error != std::errc() || last != end || seconds < 1 || seconds > SYNC_INTERVAL_SECS.count()) {
    return SYNC_INTERVAL_SECS;
  }
  return std::chrono::seconds(seconds);
}

threads::LoopSchedule paced_sync_interval(std::string_view seed, std::chrono::seconds interval) {
  return threads::LoopSchedule{
      std::chrono::duration_cast<base::Clock::Duration>(interval),
      base::MissedTicks::Skip,
      std::chrono::duration_cast<base::Clock::Duration>(pacing_offset(seed) % interval),
  };
}

void run_scheduled_tick(SyncEngine& engine, std::stop_token stop) {
  const SyncStatus status = engine.get_status();
  if (status.kind == SyncStatusKind::Syncing) return;
  if (is_paused_or_disabled(status)) {
    engine.spawn_telemetry_tick();
    return;
  }

  bool session_expired = false;
  auto result = run_once_internal(engine, false, stop);
  if (!result) {
    const std::string& error = result.error();
    if (error.starts_with("AUTH_EXPIRED")) {
      session_expired = true;
      engine.handle_auth_expired();
    } else if (error.find("No auth token") != std::string::npos ||
               error.find("Sync not initialized") != std::string::npos) {
      // Not signed in or not configured yet: nothing to report.
    } else {
      standard_error::print_line("[sync] Error: {}", error);
      // A pause or sign-out made while the pass ran holds.
      engine.set_error_after_failed_pass(error);
    }
  }
  // A pass cut short by shutdown starts nothing more.
  if (!session_expired && !stop.stop_requested() && !engine.is_syncing())
    engine.spawn_telemetry_tick();
}

std::unique_ptr<SyncLoops> start_loop(const std::shared_ptr<SyncEngine>& engine) {
  const std::chrono::seconds interval =
      sync_interval(std::getenv(std::string(SYNC_INTERVAL_VARIABLE).c_str()));
  threads::Loop cleanup_tick = threads::Loop::every(
      "sync-cleanup", engine->clock(),
      threads::LoopSchedule{
          std::chrono::duration_cast<base::Clock::Duration>(std::min(CLEANUP_TICK_SECS, interval)),
          base::MissedTicks::Skip, base::Clock::Duration::zero()},
      [engine, tick = std::make_shared<cleanup::CleanupTick>()](std::stop_token stop) {
        tick->run(*engine, std::move(stop));
      });

  // The seed is read only here: a later rotation of the machine id keeps this offset until
  // the process restarts.
  const std::string seed =
      engine->persisted.with([](const PersistedSyncState& state) { return state.machine_id; });
  threads::Loop sync_loop =
      threads::Loop::every("sync-loop", engine->clock(), paced_sync_interval(seed, interval),
                           [engine](std::stop_token stop) { run_scheduled_tick(*engine, stop); });
  return std::make_unique<SyncLoops>(std::move(sync_loop), std::move(cleanup_tick));
}

}  // namespace engine

}  // namespace framewell::sync
