// Timestamps as the agent writes them in files and payloads: RFC 3339 in UTC, and the
// continuous clock that keeps running while the machine sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace framewell::time {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

enum class UtcSuffix { PlusZero, Z };  // "+00:00" or "Z"

// `fraction_digits` is 0, 3, 6 or 9 (truncated, never rounded).
std::string format_rfc3339(SystemTime time, int fraction_digits, UtcSuffix suffix);

// As above with the fewest digits that keep the instant exact: none for whole seconds,
// else 3, 6 or 9.
std::string format_rfc3339_shortest(SystemTime time, UtcSuffix suffix);

// Accepts "Z", "z" or a numeric offset, "T", "t" or a blank between date and time, and
// 0 to 9 fraction digits; the result is the UTC instant.
Result<SystemTime> parse_rfc3339(std::string_view text);

SystemTime system_now();
std::int64_t unix_seconds(SystemTime time);
std::int64_t unix_millis(SystemTime time);

// CLOCK_BOOTTIME: monotonic, and keeps counting through suspend.
std::chrono::nanoseconds continuous_now();

}  // namespace framewell::time
