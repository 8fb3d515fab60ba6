// The supervisor's writes to a recording session's health file: the record made when a
// start opens the session, each HD capture health sample folded into it (how many samples
// were seen, the range of effective frame rates, the last requested rate, the drop
// counters as running totals across engine restarts), and its end.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "screenpipe/health.h"

namespace framewell::screenpipe {

// Under the session-file lock. A session that has ended is left unchanged; a session
// without a file fails with the read's text.
Result<void> observe_capture_sample(std::string_view session_id,
                                    const HdCaptureHealthDetail& sample);

// A new record for the session (replacing a file of the same id): this user, this process,
// started now, nothing expected yet.
Result<void> begin_session_record(std::string_view session_id, std::string_view user_id);

// Ends the session once: end time now, the duration and whether the engine confirmed the
// end of its recording, then the capture database's inventory of it. A session already
// ended keeps its first end.
Result<void> end_session_record(std::string_view session_id, std::optional<double> duration_ms,
                                bool finalized);

}  // namespace framewell::screenpipe
