// The capture engine supervisor's writes to a recording session's health file: the record
// made when a start opens the session, each HD-capture health sample folded into it (how
// many samples were seen, the range of effective frame rates, the last requested rate, the
// drop counters as running totals across engine restarts), and its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace framewell::sync::session_health {

// One HD-capture health sample of the capture engine, as the supervisor hands it over: the
// rates it reports and its three drop counters, running totals that start from zero again
// when the engine restarts.
struct CaptureSample {
  std::optional<double> requested_fps;
  std::optional<double> effective_fps;
  std::uint64_t capture_dropped_frames = 0;
  std::uint64_t encoder_dropped_frames = 0;
  std::uint64_t skipped_frames = 0;
};

// The supervisor's writers; each holds FILE_LOCK for its whole run.
//
// `begin` makes the record of a new session (replacing a file of the same id): this user,
// this process, started now, nothing expected yet.
Result<void> begin(std::string_view session_id, std::string_view user_id);
// Folds one sample into an open session: usable effective rates (finite, not negative)
// count as samples and widen the range, a positive requested rate is the latest one, and
// the counters grow by what they rose since the last sample (by the whole value after the
// engine restarted). An ended session is left unchanged; a session without a file fails
// with the read's text.
Result<void> observe(std::string_view session_id, const CaptureSample& sample);
// Ends an open session once: end time now, the duration and whether the engine confirmed
// the end of its recording, then the capture database's inventory. A session already ended
// keeps its first end.
Result<void> end(std::string_view session_id, std::optional<double> duration_ms, bool finalized);

}  // namespace framewell::sync::session_health
