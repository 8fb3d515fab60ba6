// The two background tasks that init_sync starts once per process: the sync loop, one
// scheduled pass a minute, and the storage-cleanup tick of the media side, every 30 s.
//
// The loop's minute is offset by a value derived from the machine id, so machines tick at
// different seconds of the minute and do not reach the server all at once. Missed ticks are
// skipped, never made up in a burst, and a tick never overlaps the next one. Both tasks stop
// at once when their SyncLoops is stopped or destroyed: a pass already running has its
// requests cancelled and ends as a failed pass, so quitting never waits for the network.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>

#include "sync/engine/engine.h"
#include "threads/loop.h"

namespace framewell::sync {

class SyncLoops {
 public:
  SyncLoops(threads::Loop sync_loop, threads::Loop cleanup_tick);
  ~SyncLoops();
  SyncLoops(const SyncLoops&) = delete;
  SyncLoops& operator=(const SyncLoops&) = delete;

  // Requests both to stop, then waits for each.
  void stop();

 private:
  threads::Loop sync_loop_;
  threads::Loop cleanup_tick_;
};

namespace engine {

inline constexpr std::chrono::seconds SYNC_INTERVAL_SECS{60};
inline constexpr std::chrono::seconds CLEANUP_TICK_SECS{30};

// A test setting, read when the loops start: whole seconds from 1 to 60 shorten the sync
// interval (and the cleanup tick, to at most the same), so end-to-end runs of the whole
// program see passes within seconds. Unset, or anything else, keeps the minute.
inline constexpr std::string_view SYNC_INTERVAL_VARIABLE = "VELTO_SYNC_INTERVAL_SECS";

// The sync interval `value` (the variable's text, or null) names.
std::chrono::seconds sync_interval(const char* value);

// The first 8 bytes of SHA-256 of the seed, read little-endian, modulo 60 s.
std::chrono::nanoseconds pacing_offset(std::string_view seed);

// Every `interval`, the first tick `pacing_offset(seed)` (modulo the interval) from now;
// missed ticks skipped.
threads::LoopSchedule paced_sync_interval(std::string_view seed,
                                          std::chrono::seconds interval = SYNC_INTERVAL_SECS);

// One tick of the loop: a pass unless the status is Syncing, Paused or Disabled; an expired
// session pauses sync and tells the page; other failures become the Error status; a
// telemetry tick follows unless the session expired or a pass is running.
void run_scheduled_tick(SyncEngine& engine, std::stop_token stop = std::stop_token());

// Starts the cleanup tick and the sync loop on threads of their own and returns at once.
std::unique_ptr<SyncLoops> start_loop(const std::shared_ptr<SyncEngine>& engine);

}  // namespace engine

}  // namespace framewell::sync
