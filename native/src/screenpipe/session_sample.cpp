#include "screenpipe/session_sample.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "sync/session/health.h"

namespace framewell::screenpipe {

namespace session_health = sync::session_health;

Result<void> observe_capture_sample(std::string_view session_id,
                                    const HdCaptureHealthDetail& sample) {
  auto guard = session_health::FILE_LOCK.lock();
  if (!guard) return fail(std::move(guard.error()));
  auto session = session_health::read(session_id);
  if (!session) return fail(std::move(session.error()));
  if (session->manifest.ended_at) return {};

  auto& summary = session->manifest.capture.emplace(
      session->manifest.capture.value_or(session_health::CaptureSummary{}));
  if (auto fps = sample.effective_fps; fps && std::isfinite(*fps) && *fps >= 0.0) {
    ++summary.samples;
    summary.min_effective_fps = std::min(summary.min_effective_fps.value_or(*fps), *fps);
    summary.max_effective_fps = std::max(summary.max_effective_fps.value_or(*fps), *fps);
  }
  if (auto fps = sample.requested_fps; fps && std::isfinite(*fps) && *fps > 0.0) {
    summary.requested_fps = *fps;
  }

  // The engine's counters are running totals that restart from zero with the engine, so
  // a value below the last one is a fresh count, not a decrease.
  const std::array<std::uint64_t, 3> current = {
      sample.capture_dropped_frames, sample.encoder_dropped_frames, sample.skipped_frames};
  const std::array<std::uint64_t*, 3> totals = {
      &summary.capture_dropped_frames, &summary.encoder_dropped_frames, &summary.skipped_frames};
  for (std::size_t i = 0; i < current.size(); ++i) {
    const std::uint64_t last = session->last_counters[i];
    *totals[i] += current[i] >= last ? current[i] - last : current[i];
  }
  session->last_counters = current;
  return session_health::save(*session);
}

}  // namespace framewell::screenpipe
