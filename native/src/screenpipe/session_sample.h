// Folding one HD capture health sample into the open recording session's health file: how
// many samples were seen, the range of effective frame rates, the last requested rate, and
// the drop counters as running totals across engine restarts.
#pragma once

#include <string_view>

#include "base/result.h"
#include "screenpipe/health.h"

namespace framewell::screenpipe {

// Under the session-file lock. A session that has ended is left unchanged; a session
// without a file fails with the read's text.
Result<void> observe_capture_sample(std::string_view session_id,
                                    const HdCaptureHealthDetail& sample);

}  // namespace framewell::screenpipe
