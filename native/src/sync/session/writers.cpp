/*
 * Keeps a session's record on disk up to date from start to end, each call being one complete
 * read-modify-write or creation under the file lock. No state is held in memory between calls: the
 * counters needed to work out the next difference are saved in the record itself. The sync step
 * takes the same lock when it updates or deletes these files.
 */
#include "sync/session/writers.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string>

#include "sync/session/health.h"

namespace framewell::sync::session_health {

Result<void> begin(std::string_view session_id, std::string_view user_id) {
  auto guard = FILE_LOCK.lock();
  if (!guard) return fail(std::move(guard.error()));
  StoredSession session;
  session.user_id = std::string(user_id);
  // The sync step compares this id with its own process to recognize a session that was left open.
  session.process_id = static_cast<std::uint32_t>(::getpid());
  session.manifest.session_id = std::string(session_id);
  session.manifest.started_at = session_timestamp(std::chrono::system_clock::now());
  return save(session);
}

Result<void> observe(std::string_view session_id, const CaptureSample& sample) {
  auto guard = FILE_LOCK.lock();
  if (!guard) return fail(std::move(guard.error()));
  auto session = read(session_id);
  if (!session) return fail(std::move(session.error()));
  // Reported as success, so a sample that arrives after the end is dropped without an error.
  if (session->manifest.ended_at) return {};

  // Starts an empty summary on the first sample and otherwise keeps the existing one; the
  // reference points into the record, so the changes below are saved with it.
  auto& summary =
      session->manifest.capture.emplace(session->manifest.capture.value_or(CaptureSummary{}));
  if (auto fps = sample.effective_fps; fps && std::isfinite(*fps) && *fps >= 0.0) {
    ++summary.samples;
    // The first usable rate sets both bounds: 30 followed by 24 gives a range of 24 to 30.
    summary.min_effective_fps = std::min(summary.min_effective_fps.value_or(*fps), *fps);
    summary.max_effective_fps = std::max(summary.max_effective_fps.value_or(*fps), *fps);
  }
  if (auto fps = sample.requested_fps; fps && std::isfinite(*fps) && *fps > 0.0) {
    summary.requested_fps = *fps;
  }

  // A value below the last one is a fresh count after an engine restart, not a decrease.
  const std::array<std::uint64_t, 3> current = {
      sample.capture_dropped_frames, sample.encoder_dropped_frames, sample.skipped_frames};
  const std::array<std::uint64_t*, 3> totals = {
      &summary.capture_dropped_frames, &summary.encoder_dropped_frames, &summary.skipped_frames};
  for (std::size_t i = 0; i < current.size(); ++i) {
    // With a last value of 10, a reading of 14 adds 4; a following 3 adds 3, where plain unsigned
    // subtraction would wrap to a huge number.
    const std::uint64_t last = session->last_counters[i];
    *totals[i] += current[i] >= last ? current[i] - last : current[i];
  }
  // Stores the raw readings, not the totals, so after a restart the next difference is taken from
  // the new count.
  session->last_counters = current;
  return save(*session);
}

Result<void> end(std::string_view session_id, std::optional<double> duration_ms, bool finalized) {
  auto guard = FILE_LOCK.lock();
  if (!guard) return fail(std::move(guard.error()));
  auto session = read(session_id);
  if (!session) return fail(std::move(session.error()));
  if (session->manifest.ended_at) return {};
  session->manifest.ended_at = session_timestamp(std::chrono::system_clock::now());
  session->manifest.duration_ms = duration_ms;
  session->manifest.finalized = finalized;
  // The result is not checked: the end is saved even without an inventory, and the sync step tries
  // again for a session that is not finalized.
  refresh_inventory(*session);
  return save(*session);
}

}  // namespace framewell::sync::session_health
